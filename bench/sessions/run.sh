#!/usr/bin/env bash
# Session store under floods, on loopback, REPS repetitions, medians:
#  memory: a fresh tests/e2e/e2e_test_server; RSS after 10,000 cookie-less POST /test/logout
#          (what logging out does: "user_id" removed, a flash stored, 302), then after
#          1,000,000 in all; the growth between the two.
#  sweep:  bench/sessions/sessions_sweep_server (the application's session settings, on a clock
#          the script moves) holding 1,000,000 logged-in sessions; wrk on GET /healthz for
#          5 s, and after 1.5 s every session expires and one sweep removes them all; the
#          latency of that run (a wrk run without the sweep is the baseline). The server also
#          times, in-process, one store save after another for one second before the sweep
#          and during it, which shows how long a request can wait for a shard lock.
#
# usage: bench/sessions/run.sh   (after the `bench` preset's build: make bench)
# knobs: BUILD_DIR=build-bench REPS=5 SESSIONS=1000000 PARTS="memory sweep"
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
build=$(cd "$repo" && realpath -m "${BUILD_DIR:-build-bench}")
reps=${REPS:-5}
sessions=${SESSIONS:-1000000}
parts=" ${PARTS:-memory sweep} "
test_server_bin=$build/tests/e2e/e2e_test_server
sweep_server_bin=$build/bench/sessions/sessions_sweep_server

for bin in "$test_server_bin" "$sweep_server_bin"; do
  if [[ ! -x $bin ]]; then
    echo "missing $bin: build it first (make bench)" >&2
    exit 1
  fi
done
bench_need_tools wrk python3
bench_work_dir sessions

# An HTTP request to 127.0.0.1:PORT; prints the body, fails unless the status is 200 or 302.
http() {  # method port target [timeout]
  python3 - "$1" "$2" "$3" "${4:-5}" <<'PY'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[2]), timeout=float(sys.argv[4]))
c.request(sys.argv[1], sys.argv[3])
r = c.getresponse()
body = r.read().decode()
if r.status not in (200, 302):
    sys.exit(1)
print(body)
PY
}

start() {  # binary port -> sets $last_pid
  (cd "$work" && APP_PORT=$2 APP_ENV=prod EMAIL_SINK_DIR="$work/mail" \
     DB_SQLITE_PATH="$work/app-$2.db" exec "$1" >"$work/server-$2.log" 2>&1) &
  last_pid=$!
  pids+=("$last_pid")
  wait_ready "$2"
}

stop() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }  # name line

if [[ $parts == *" memory "* ]]; then
  growths=()
  for rep in $(seq 1 "$reps"); do
    port=$(free_port)
    start "$test_server_bin" "$port"
    pid=$last_pid
    flood() {  # requests-per-thread duration-bound -> prints the number of requests made
      bench_counted_flood "$1" "$2" "$repo/bench/sessions/logout.lua" "http://127.0.0.1:$port/test/logout"
    }
    made_warm=$(flood 2500 3s)
    rss_warm=$(rss_kib "$pid")
    made_rest=$(flood 247500 30s)
    rss_end=$(rss_kib "$pid")
    growth=$(((rss_end - rss_warm) / 1024))
    growths+=("$growth")
    echo "rep $rep memory: RSS $rss_warm KiB after $made_warm requests, $rss_end KiB after" \
         "$((made_warm + made_rest)); growth $growth MiB" >&2
    stop "$pid"
  done
  echo "memory: RSS growth of e2e_test_server over 1,000,000 cookie-less POST /test/logout" \
       "(wrk -t4 -c64, after 10,000 warm-up requests): median $(median "${growths[@]}") MiB" \
       "of ${growths[*]} MiB"
fi

if [[ $parts == *" sweep "* ]]; then
  port=$(free_port)
  start "$sweep_server_bin" "$port"
  pid=$last_pid
  measure() {  # -> the latency line of a 2 s wrk run on /healthz
    wrk -t2 -c16 -d5s -s "$repo/bench/sessions/latency.lua" "http://127.0.0.1:$port/healthz" |
      grep '^latency_us'
  }
  declare -A got
  for rep in $(seq 1 "$reps"); do
    size=$(http POST "$port" "/bench/fill?n=$sessions" 600)
    base=$(measure)
    measure >"$work/during.txt" &
    runner=$!
    sleep 0.5
    read -r ms before save_p99 save_max saves alone_p99 alone_max alone_saves \
      < <(http POST "$port" /bench/sweep 60)
    wait "$runner"
    during=$(cat "$work/during.txt")
    for k in p50 p99 p999 max; do
      got[base.$k]+="$(field "$k" "$base") "
      got[during.$k]+="$(field "$k" "$during") "
    done
    got[ms]+="$ms "
    got[save.p99]+="$save_p99 "
    got[save.max]+="$save_max "
    got[alone.p99]+="$alone_p99 "
    got[alone.max]+="$alone_max "
    echo "rep $rep sweep: $before sessions (store held $size) swept in $ms ms;" \
         "/healthz during: $during; without: $base; store saves in-process during: p99" \
         "$save_p99 us, max $save_max us ($saves saves); without: p99 $alone_p99 us, max" \
         "$alone_max us ($alone_saves saves)" >&2
  done
  stop "$pid"
  # shellcheck disable=SC2086
  echo "sweep: $sessions expired logged-in sessions removed in one sweep, median" \
       "$(median ${got[ms]}) ms (of ${got[ms]% })"
  echo "/healthz latency (wrk -t2 -c16 -d5s, the sweep starting after 1.5 s), medians in us:"
  echo
  echo "| run | p50 | p99 | p99.9 | max |"
  echo "| --- | ---: | ---: | ---: | ---: |"
  # shellcheck disable=SC2086
  for run in during base; do
    name=$([[ $run == during ]] && echo "during the sweep" || echo "no sweep")
    echo "| $name | $(median ${got[$run.p50]}) | $(median ${got[$run.p99]}) |" \
         "$(median ${got[$run.p999]}) | $(median ${got[$run.max]}) |"
  done
  echo
  # shellcheck disable=SC2086
  echo "one store save after another, timed in-process (medians in us):" \
       "during the sweep p99 $(median ${got[save.p99]}), max $(median ${got[save.max]});" \
       "without it p99 $(median ${got[alone.p99]}), max $(median ${got[alone.max]})"
fi
