# shellcheck shell=bash
# Shell helpers of the benchmark scripts; source it from bench/<name>/run.sh after `set -euo
# pipefail`. Servers started here listen on 127.0.0.1 only.

# Fails unless every named tool is on PATH.
bench_need_tools() {  # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/bootstrap.sh installs it)" >&2; exit 1; }
  done
}

# A scratch directory in $work, removed on exit (kept with KEEP_WORK=1) after every process in
# $pids, which the scripts append to, has been stopped.
bench_work_dir() {  # name
  work=$(mktemp -d "/tmp/halvora-bench-$1.XXXXXX")
  # nginx's workers run as an unprivileged user: they must be able to read what they serve.
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}

# Fails unless URL answers 200 with exactly the bytes of FILE: a reference that answers
# anything else (nginx's 403 on a folder its workers cannot read) measures nothing.
bench_same_bytes() {  # url file
  curl -fs "$1" | cmp -s - "$2" || { echo "$1 does not serve $2" >&2; exit 1; }
}

# Seeds a fresh SQLite database at DB through one start in develop (the five seed accounts,
# SEED_PASSWORD=PASSWORD), then starts BIN in prod on PORT, prefixed by the rest of the
# arguments (taskset, setpriv), from $work (which holds web/); sets $server_pid, appends it to
# $pids and waits until it answers.
start_seeded_server() {  # bin port db password [prefix...]
  local bin=$1 port=$2 db=$3 password=$4
  shift 4
  (cd "$work" && APP_PORT=$port APP_ENV=develop SEED_ENABLED=true SEED_PASSWORD=$password \
     DB_SQLITE_PATH=$db EMAIL_SINK_DIR="$work/mail" exec "$bin" >/dev/null 2>&1) &
  server_pid=$!
  wait_ready "$port" 200
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  (cd "$work" && APP_PORT=$port APP_ENV=prod DB_SQLITE_PATH=$db EMAIL_SINK_DIR="$work/mail" \
     exec "$@" "$bin" >/dev/null 2>&1) &
  server_pid=$!
  pids+=("$server_pid")
  wait_ready "$port" 200
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until GET /healthz on 127.0.0.1:PORT answers 200, 0.1 s between tries.
wait_ready() {  # port [tries]
  local _
  for _ in $(seq 1 "${2:-100}"); do
    python3 - "$1" <<'PY' >/dev/null 2>&1 && return 0
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=2)
c.request("GET", "/healthz")
sys.exit(0 if c.getresponse().status == 200 else 1)
PY
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}

# nginx on 127.0.0.1:PORT with its files in $work/nginx; `http_lines` go into the http block,
# `server_lines` into the server block. Appends its pid to $pids and waits until it answers.
start_nginx() {  # port http_lines server_lines
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  $2
  server {
    listen 127.0.0.1:$1;
    location = /healthz { return 200 "OK"; }
    $3
  }
}
CONF
  nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
  wait_ready "$1"
}

# wrk with 4 threads and 64 connections, each thread stopping after REQS responses (a script
# built on bench/http/count.lua), at most DURATION; prints the number of requests made.
bench_counted_flood() {  # reqs-per-thread duration script url
  REQS_PER_THREAD=$1 wrk -t4 -c64 -d"$2" -s "$3" "$4" | awk '/requests in/ {print $1}'
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }  # pid

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
