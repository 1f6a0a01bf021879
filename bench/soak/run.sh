#!/usr/bin/env bash
# Soak of mixed journeys (bench/soak/soak.py) against one fresh server of BUILD_DIR (default
# build-bench) on SQLite: SOAK_SECONDS (default 120; 600 for the full soak) with SOAK_USERS
# visitors (default 8) and one administrator. Prints the RSS curve every 10 s and fails on any
# 5xx, lost login, or RSS growth (soak.py's bounds). Extra arguments go to soak.py.
# Against servers started elsewhere (nginx in front of several), run soak.py directly.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
bench_need_tools python3 curl
BUILD_DIR=${BUILD_DIR:-build-bench}
server="$BUILD_DIR/server"
[[ -x $server ]] || { echo "no $server: build first (make bench builds build-bench)" >&2; exit 1; }
bench_work_dir soak

port=$(free_port)
APP_PORT=$port APP_ENV=develop SEED_ENABLED=true DB_SQLITE_PATH="$work/app.sqlite3" \
  EMAIL_SINK_DIR="$work/emails" APP_BASE_URL="http://127.0.0.1:$port" \
  "$server" > "$work/server.log" 2>&1 &
pids+=($!)
server_pid=$!
wait_ready "$port"

echo "soak: ${SOAK_SECONDS:-120} s, ${SOAK_USERS:-8} visitors + 1 admin, server pid $server_pid"
python3 bench/soak/soak.py --base-url "http://127.0.0.1:$port" --sink "$work/emails" \
  --pid "$server_pid" --seconds "${SOAK_SECONDS:-120}" --users "${SOAK_USERS:-8}" --sample 10 \
  --curve "$work/rss.csv" "$@"
