#!/usr/bin/env bash
# Several instances (deploy/cluster.sh: PostgreSQL, Redis, nginx) under load, on loopback:
#  scale:   the admin user table (GET /admin/users, logged in) and POST /login through nginx
#           on 1, 2 and 4 instances sharing the same TOTAL_CPUS cores (instance i pinned to its
#           share), Redis sessions; requests per second, and the ratio 4 vs 1.
#  cost:    one instance pinned to COST_CPUS cores, memory sessions against Redis sessions
#           (Redis on a core of its own), interleaved REPS times: logged-in GET /healthz and
#           GET /admin/users straight at the instance; throughput, server CPU per request and
#           Redis CPU per request.
#  kill:    4 instances, 60 s of mixed load through nginx (bench/cluster/fault_load.py), one
#           instance SIGKILLed at 30 s.
#  restart: 2 instances, 60 s of that load, Redis restarted at 20 s (SHUTDOWN SAVE and start
#           again), then crashed at 40 s (SIGKILL, no persistence: sessions gone) and started.
# usage: bench/cluster/run.sh   knobs: PARTS="scale cost kill restart" DURATION=10 REPS=3
#        TOTAL_CPUS=8 COST_CPUS=2 HALVORA_SERVER (default build/server, or BUILD_DIR/server)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
bench_need_tools wrk nginx redis-server redis-cli curl python3 taskset
parts=" ${PARTS:-scale cost kill restart} "
duration=${DURATION:-10}
reps=${REPS:-3}
total_cpus=${TOTAL_CPUS:-8}
cost_cpus=${COST_CPUS:-2}
build=$(cd "$repo" && realpath -m "${BUILD_DIR:-build}")
export HALVORA_SERVER=${HALVORA_SERVER:-$build/server}
export HALVORA_CLUSTER_DIR
cluster=$repo/deploy/cluster.sh
bench_work_dir cluster
HALVORA_CLUSTER_DIR=$work/cluster
cleanup_cluster() { "$cluster" down >/dev/null 2>&1 || true; bench_cleanup; }
trap cleanup_cluster EXIT

up() { rm -rf "$HALVORA_CLUSTER_DIR"; "$cluster" up "$@" >/dev/null; source "$HALVORA_CLUSTER_DIR/cluster.env"; }
down() { "$cluster" down >/dev/null 2>&1 || true; }
# The session cookie of a login of the seeded administrator at $1 (host:port).
admin_cookie() {
  local jar=$work/jar.$$
  rm -f "$jar"
  curl -s -o /dev/null -c "$jar" -d "email=admin%40example.com&password=tulipfox" "http://$1/login"
  awk '$6 == "halvora_session" {print $7}' "$jar"
}
rps() { awk '/^Requests\/sec:/ {printf "%.0f", $2}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # utime + stime, in clock ticks
hz=$(getconf CLK_TCK)
redis_pass() { local p=${REDIS_URL#redis://:}; echo "${p%%@*}"; }

if [[ $parts == *" scale "* ]]; then
  echo "== scale: through nginx, Redis sessions, $total_cpus cores shared by the instances, ${duration}s runs"
  declare -A table login
  for n in 1 2 4; do
    up -n "$n" --cpus "$((total_cpus / n))"
    cookie=$(admin_cookie "127.0.0.1:$NGINX_PORT")
    table[$n]=$(wrk -t4 -c64 -d"${duration}s" -H "Cookie: halvora_session=$cookie" \
      "http://127.0.0.1:$NGINX_PORT/admin/users" | rps)
    login[$n]=$(wrk -t4 -c64 -d"${duration}s" -s "$repo/bench/cluster/login.lua" \
      "http://127.0.0.1:$NGINX_PORT/login" | rps)
    printf '%d instance(s) x %d cores: GET /admin/users %6s req/s   POST /login %5s req/s\n' \
      "$n" "$((total_cpus / n))" "${table[$n]}" "${login[$n]}"
    down
  done
  awk -v a="${table[4]}" -v b="${table[1]}" -v c="${login[4]}" -v d="${login[1]}" \
    'BEGIN {printf "4 vs 1 instance at the same cores: GET /admin/users x%.2f, POST /login x%.2f\n", a / b, c / d}'
fi

if [[ $parts == *" cost "* ]]; then
  echo "== cost: one instance on $cost_cpus cores, memory vs Redis sessions, ${duration}s runs, $reps rounds interleaved"
  up -n 1
  "$cluster" kill 0
  pg_dsn=$PG_DSN
  port=$(free_port)
  # One instance of the given store, pinned; its pid in $pid.
  start_one() {
    local store=$1
    (cd "$HALVORA_CLUSTER_DIR/instance-0" && exec env -i PATH="$PATH" APP_ENV=prod APP_PORT="$port" \
      DB_DRIVER=postgres DB_POSTGRES_DSN="$pg_dsn" SESSION_KEY=halvora_session SESSION_STORE="$store" \
      REDIS_URL="$REDIS_URL" EMAIL_SINK_DIR="$work/mail" APP_BASE_URL="http://127.0.0.1:$port" \
      CORS_ORIGINS="http://127.0.0.1:$port" \
      taskset -c "0-$((cost_cpus - 1))" "$HALVORA_SERVER" >/dev/null 2>&1) &
    pid=$!
    wait_ready "$port"
  }
  redis_pid=$(cat "$HALVORA_CLUSTER_DIR/redis/redis.pid")
  taskset -pc "$cost_cpus" "$redis_pid" >/dev/null
  declare -A sum_rps sum_cpu sum_rcpu
  for ((r = 0; r < reps; r++)); do
    for store in memory redis; do
      start_one "$store"
      # The login is made on this instance (APP_ENV=prod: no SQL log in the measurement).
      cookie=$(curl -s -o /dev/null -D - -d "email=admin%40example.com&password=tulipfox" \
        "http://127.0.0.1:$port/login" | awk -F'[=;]' '/^Set-Cookie: halvora_session=/ {print $2}')
      for path in /healthz /admin/users; do
        c0=$(cpu_ticks "$pid"); r0=$(cpu_ticks "$redis_pid")
        out=$(wrk -t2 -c32 -d"${duration}s" -H "Cookie: halvora_session=$cookie" "http://127.0.0.1:$port$path")
        c1=$(cpu_ticks "$pid"); r1=$(cpu_ticks "$redis_pid")
        reqs=$(awk '/requests in/ {print $1}' <<<"$out")
        non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
        key="$store $path"
        sum_rps[$key]=$(awk -v a="${sum_rps[$key]:-0}" -v b="$(rps <<<"$out")" 'BEGIN {print a + b}')
        sum_cpu[$key]=$(awk -v a="${sum_cpu[$key]:-0}" -v t="$((c1 - c0))" -v n="$reqs" -v hz="$hz" 'BEGIN {print a + t * 1e6 / hz / n}')
        sum_rcpu[$key]=$(awk -v a="${sum_rcpu[$key]:-0}" -v t="$((r1 - r0))" -v n="$reqs" -v hz="$hz" 'BEGIN {print a + t * 1e6 / hz / n}')
        printf '  round %d %-7s %-13s %7s req/s  non-2xx %s\n' "$r" "$store" "$path" "$(rps <<<"$out")" "${non2xx:-0}"
      done
      kill "$pid"; wait "$pid" 2>/dev/null || true
    done
  done
  for path in /healthz /admin/users; do
    for store in memory redis; do
      key="$store $path"
      awk -v s="$store" -v p="$path" -v r="${sum_rps[$key]}" -v c="${sum_cpu[$key]}" -v rc="${sum_rcpu[$key]}" -v n="$reps" \
        'BEGIN {printf "%-7s %-13s %7.0f req/s  server %6.1f us CPU/req  redis %5.1f us CPU/req\n", s, p, r / n, c / n, rc / n}'
    done
    awk -v m="${sum_rps[memory $path]}" -v r="${sum_rps[redis $path]}" -v p="$path" \
      'BEGIN {printf "Redis sessions cost on %s: %.1f %% of the throughput\n", p, (1 - r / m) * 100}'
  done
  down
fi

# 60 s of fault_load.py through nginx with `event` run at the given seconds in between.
fault_run() {  # users seconds event-at event...
  local users=$1 seconds=$2 at=$3
  shift 3
  python3 "$repo/bench/cluster/fault_load.py" --port "$NGINX_PORT" --users "$users" \
    --seconds "$seconds" >"$work/fault.json" &
  local load=$!
  sleep "$at"
  "$@"
  wait "$load"
  cat "$work/fault.json"
}

if [[ $parts == *" kill "* ]]; then
  echo "== kill: 4 instances, 60 s mixed load (32 visitors), instance 1 SIGKILLed at 30 s"
  up -n 4 --cpus "$((total_cpus / 4))"
  fault_run 32 60 30 "$cluster" kill 1
  echo "nginx error log: $(grep -c 'upstream' "$HALVORA_CLUSTER_DIR/nginx/error.log" || true) upstream errors"
  down
fi

if [[ $parts == *" restart "* ]]; then
  echo "== restart: 2 instances, 60 s mixed load (16 visitors); Redis restarted (SHUTDOWN SAVE, start) at 20 s, crashed (SIGKILL) and started at 40 s"
  up -n 2
  conf=$HALVORA_CLUSTER_DIR/redis/redis.conf
  restart_redis() {
    REDISCLI_AUTH=$(redis_pass) redis-cli -p "$REDIS_PORT" SHUTDOWN SAVE >/dev/null 2>&1 || true
    sleep 1
    redis-server "$conf"
    sleep 19
    kill -9 "$(cat "$HALVORA_CLUSTER_DIR/redis/redis.pid")"
    rm -f "$HALVORA_CLUSTER_DIR/redis/dump.rdb"
    sleep 1
    redis-server "$conf"
  }
  fault_run 16 60 20 restart_redis
  down
fi
