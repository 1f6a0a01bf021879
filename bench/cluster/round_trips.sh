#!/usr/bin/env bash
# Redis round trips per request, by kind of request: one instance with Redis sessions
# (deploy/cluster.sh -n 1), each kind sent N times straight to the instance, while
# redis-cli MONITOR lists what Redis receives. Every command the store sends (not those its
# scripts run inside Redis) is one round trip, but for its one pipeline: the renewal EXPIRE
# that travels with the EXISTS at the end of a request, which is therefore not counted.
# usage: bench/cluster/round_trips.sh   knobs: N=50 HALVORA_SERVER=build/server
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
n=${N:-50}
export HALVORA_CLUSTER_DIR
HALVORA_CLUSTER_DIR=$(mktemp -d /tmp/halvora-bench-rtt.XXXXXX)
export HALVORA_SERVER=${HALVORA_SERVER:-$repo/build/server}
jars=$(mktemp -d /tmp/halvora-bench-rtt-jars.XXXXXX)
trap '"$repo/deploy/cluster.sh" down >/dev/null 2>&1; rm -rf "$jars"' EXIT
rm -rf "$HALVORA_CLUSTER_DIR"
"$repo/deploy/cluster.sh" up -n 1 >/dev/null
# shellcheck disable=SC1091
source "$HALVORA_CLUSTER_DIR/cluster.env"
base=http://127.0.0.1:$INSTANCE_PORT_0
password=${REDIS_URL#redis://:}
password=${password%%@*}
rcli() { REDISCLI_AUTH=$password redis-cli -p "$REDIS_PORT" "$@"; }
mark() { rcli ECHO "mark:$1" >/dev/null; }

login() {  # jar
  curl -s -o /dev/null -b "$1" -c "$1" "$base/login"
  curl -s -o /dev/null -b "$1" -c "$1" -d "email=admin%40example.com&password=tulipfox" "$base/login"
  curl -s -o /dev/null -b "$1" -c "$1" "$base/welcome"  # shows and consumes the login's flash
}
# Sets up (not counted) and sends one request of the kind between two marks, N times.
measure() {  # name setup-function request-function
  local i
  names+=("$1")
  for ((i = 0; i < n; i++)); do
    local jar=$jars/${#names[@]}-$i
    "$2" "$jar"
    mark "begin:${#names[@]}"
    "$3" "$jar"
    mark "end:${#names[@]}"
  done
}
none() { :; }
browse() { curl -s -o /dev/null -b "$1" -c "$1" "$base/login"; }
page_anon_nocookie() { curl -s -o /dev/null "$base/login"; }
page_anon() { curl -s -o /dev/null -b "$1" -c "$1" "$base/login"; }
health_nocookie() { curl -s -o /dev/null "$base/healthz"; }
page_logged_in() { curl -s -o /dev/null -b "$1" -c "$1" "$base/admin"; }
do_login() { curl -s -o /dev/null -b "$1" -c "$1" -d "email=admin%40example.com&password=tulipfox" "$base/login"; }
do_logout() { curl -s -o /dev/null -b "$1" -c "$1" -d "" "$base/logout"; }

names=()
rcli MONITOR >"$jars/monitor.txt" 2>/dev/null &
monitor=$!
sleep 0.3
# Scripts loaded once, so that no NOSCRIPT retry is counted.
warm=$jars/warm
login "$warm"
do_logout "$warm"
page_logged_in "$warm"

measure "GET /healthz, no cookie" none health_nocookie
measure "anonymous page, no cookie" none page_anon_nocookie
measure "anonymous page, browser's cookie" browse page_anon
measure "logged-in page (GET /admin)" login page_logged_in
measure "login (POST /login)" browse do_login
measure "logout (POST /logout)" login do_logout
sleep 0.3
kill "$monitor" 2>/dev/null || true
wait "$monitor" 2>/dev/null || true
echo "Redis round trips per request (mean of $n), sessions on Redis, one instance"
for ((k = 1; k <= ${#names[@]}; k++)); do
  count=$(awk -v b="\"mark:begin:$k\"" -v e="\"mark:end:$k\"" '
    $0 ~ b {on = 1; next}
    $0 ~ e {on = 0; next}
    on && $0 !~ /\[[0-9]+ lua\]/ && $0 ~ /"(HGETALL|EVALSHA|EVAL|EXISTS|HGET)"/ {c++}
    END {print c + 0}' "$jars/monitor.txt")
  printf '%-40s %s\n' "${names[k - 1]}" "$(awk -v t="$count" -v n="$n" 'BEGIN {printf "%.2f", t / n}')"
done
