#!/usr/bin/env bash
# The soak of bench/soak/soak.py across two instances with Redis sessions behind nginx
# (deploy/cluster.sh up -n 2): SOAK_SECONDS (default 600) of mixed journeys by SOAK_USERS
# (default 8) visitors and one administrator; RSS of both instances and of Redis sampled
# every 10 s. Fails on any 5xx, lost login, or an RSS growth over 32 MiB in the last half.
# usage: bench/cluster/soak.sh   knobs: SOAK_SECONDS SOAK_USERS HALVORA_SERVER
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
export HALVORA_CLUSTER_DIR
HALVORA_CLUSTER_DIR=$(mktemp -d /tmp/halvora-bench-soak2.XXXXXX)
export HALVORA_SERVER=${HALVORA_SERVER:-$repo/build/server}
trap '"$repo/deploy/cluster.sh" down >/dev/null 2>&1' EXIT
rm -rf "$HALVORA_CLUSTER_DIR"
"$repo/deploy/cluster.sh" up -n 2 >/dev/null
# shellcheck disable=SC1091
source "$HALVORA_CLUSTER_DIR/cluster.env"
d=$HALVORA_CLUSTER_DIR
echo "soak: ${SOAK_SECONDS:-600} s, ${SOAK_USERS:-8} visitors + 1 admin, 2 instances (pids $(cat "$d/instance-0/pid") $(cat "$d/instance-1/pid")), redis pid $(cat "$d/redis/redis.pid")"
python3 "$repo/bench/soak/soak.py" --base-url "http://127.0.0.1:$NGINX_PORT" --sink "$d/mail" \
  --pid "$(cat "$d/instance-0/pid")" --pid "$(cat "$d/instance-1/pid")" --pid "$(cat "$d/redis/redis.pid")" \
  --seconds "${SOAK_SECONDS:-600}" --users "${SOAK_USERS:-8}" --sample 10 \
  --cookie halvora_session --max-growth-mib 32 --max-rss-mib 1024 --curve "${SOAK_CURVE:-/dev/null}"
