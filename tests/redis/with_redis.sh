#!/usr/bin/env bash
# Runs one command against a throwaway redis-server: started on a free loopback port with a
# random password, no persistence, its folder in a temporary directory; its URL handed over
# in HALVORA_TEST_REDIS_URL, and the redis-server binary in HALVORA_REDIS_SERVER (tests that
# restart it). Stopped by its pid and removed afterwards, also when the command fails.
# The command must run at least one GoogleTest case, unless --any is given first.
set -euo pipefail

require_tests=1
if [[ ${1:-} == --any ]]; then
  require_tests=
  shift
fi
if (($# == 0)); then
  echo "usage: $0 [--any] command [args...]" >&2
  exit 2
fi

server=${HALVORA_REDIS_SERVER:-$(command -v redis-server || true)}
if [[ -z $server ]]; then
  echo "with_redis: redis-server not found (install the redis-server package)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/halvora-redis.XXXXXX")
child=
cleanup() {
  if [[ -n $child ]]; then kill "$child" 2>/dev/null || true; fi
  if [[ -f $work/redis.pid ]]; then
    pid=$(cat "$work/redis.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
started=
for _ in 1 2 3 4 5; do
  port=$(free_port)
  cat >"$work/redis.conf" <<CONF
bind 127.0.0.1
port $port
requirepass $password
daemonize yes
pidfile $work/redis.pid
logfile $work/redis.log
dir $work
save ""
appendonly no
CONF
  if "$server" "$work/redis.conf" >/dev/null 2>&1; then
    for _ in $(seq 100); do
      if [[ -s $work/redis.pid ]] && grep -q "Ready to accept connections" "$work/redis.log" 2>/dev/null; then
        started=1
        break
      fi
      sleep 0.05
    done
  fi
  [[ -n $started ]] && break
  if [[ -s $work/redis.pid ]]; then kill "$(cat "$work/redis.pid")" 2>/dev/null || true; fi
  rm -f "$work/redis.pid"
done
if [[ -z $started ]]; then
  echo "with_redis: the server did not start" >&2
  cat "$work/redis.log" >&2 || true
  exit 1
fi

export HALVORA_TEST_REDIS_URL="redis://:$password@127.0.0.1:$port/0"
export HALVORA_REDIS_SERVER="$server"
export HALVORA_TEST_REDIS_CONF="$work/redis.conf"

# shellcheck source=tests/lib/run_checked.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/run_checked.sh"
run_checked with_redis Redis "$@"
