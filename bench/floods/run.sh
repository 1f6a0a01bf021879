#!/usr/bin/env bash
# /healthz latency while other handlers wait or work, against the real server:
#   floods   /healthz on fresh connections (p50, p99) during 1,000 forgot-password posts to a
#            silent SMTP peer and during 700 admin requests to a stopped PostgreSQL
#            (tests/load/floods.py --bench PROBES)
#   logins   /healthz p99 (wrk -t1 -c4 --latency, keep-alive) while 32 concurrent POST /login
#            run (wrk -t4 -c32), the server on every CPU and on a 4-CPU mask (taskset -c 0-3),
#            and the logins/s answered meanwhile
#   alone    the same logins without the /healthz probe: logins/s and the server's CPU time
#            per login (user + system over the run / logins), which a cheap-request flood
#            beside them does not share
# Usage: bench/floods/run.sh [floods] [logins] [alone]   (floods and logins by default)
#        BUILD_DIR=<build tree> (default build-bench), REPS=3, DURATION=6s, PROBES=400,
#        BEFORE_BUILD_DIR=<build tree of an earlier commit>: its server measured interleaved,
#        EXTRA_BUILD_DIRS="<tree> ...": further servers measured interleaved (logins only),
#        WITHOUT_CAP_SYS_NICE=1: the servers of logins and alone run without CAP_SYS_NICE
#        (setpriv), as an unprivileged service would
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
build=$(cd "$repo" && realpath -m "${BUILD_DIR:-build-bench}")
reps=${REPS:-3}
duration=${DURATION:-6s}
probes=${PROBES:-400}
password=bench-pass-1
parts=("$@")
((${#parts[@]})) || parts=(floods logins)
bins=("$build/server")
[[ -z ${BEFORE_BUILD_DIR:-} ]] || bins+=("$(cd "$repo" && realpath -m "$BEFORE_BUILD_DIR")/server")
for extra in ${EXTRA_BUILD_DIRS:-}; do bins+=("$(cd "$repo" && realpath -m "$extra")/server"); done
for bin in "${bins[@]}"; do
  [[ -x $bin ]] || { echo "missing $bin: build it first (make bench)" >&2; exit 1; }
done
bench_need_tools wrk python3 taskset
bench_work_dir floods
mkdir -p "$work/web"
cp -r "$repo/web/templates" "$repo/web/static" "$repo/web/emails" "$work/web/"

p99_ms() {  # wrk --latency output on stdin
  awk '$1=="99%" {v=$2; if (v ~ /us$/) v=v/1000; else if (v ~ /ms$/) v=v+0; else if (v ~ /s$/) v=v*1000; print v}'
}

run_floods() {  # binary
  echo "## floods, $1"
  python3 "$repo/tests/load/floods.py" smtp "$1" --bench "$probes" | grep -E '^smtp:'
  bash "$repo/tests/pg/with_postgres.sh" --any \
    python3 "$repo/tests/load/floods.py" pg "$1" --bench "$probes" | grep -E '^pg:'
}

cpu_ticks() {  # pid -> utime + stime in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}

run_logins() {  # binary cpus(- for all) [alone] -> "p99-in-ms logins/s healthz/s" or "logins/s cpu-ms/login"
  local port pid mask=()
  port=$(free_port)
  [[ $2 == - ]] || mask=(taskset -c "$2")
  [[ -z ${WITHOUT_CAP_SYS_NICE:-} ]] ||
    mask+=(setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice)
  start_seeded_server "$1" "$port" "$work/logins-$port.sqlite3" "$password" "${mask[@]}"
  pid=$server_pid
  if [[ ${3:-} == alone ]]; then
    local t0 t1
    t0=$(cpu_ticks "$pid")
    SEED_PASSWORD=$password wrk -t4 -c32 -d"$duration" -s "$repo/bench/web/login.lua" \
      "http://127.0.0.1:$port/login" >"$work/logins.txt"
    t1=$(cpu_ticks "$pid")
    kill "$pid"; wait "$pid" 2>/dev/null || true
    awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" '
      $1=="Requests/sec:" {rps=$2} /requests in/ {n=$1}
      END {printf "%s %.1f\n", rps, t * 1000 / hz / n}' "$work/logins.txt"
    return
  fi
  SEED_PASSWORD=$password wrk -t4 -c32 -d"$duration" -s "$repo/bench/web/login.lua" \
    "http://127.0.0.1:$port/login" >"$work/logins.txt" &
  local loginer=$!
  sleep 1
  wrk -t1 -c4 -d4s --latency "http://127.0.0.1:$port/healthz" >"$work/healthz.txt"
  wait "$loginer"
  echo "$(p99_ms <"$work/healthz.txt") $(awk '$1=="Requests/sec:" {print $2}' "$work/logins.txt")" \
    "$(awk '$1=="Requests/sec:" {print $2}' "$work/healthz.txt")"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

# Every build on every CPU set, REPS times, interleaved: lines "<binary>.<cpus> <fields...>"
# in $work/<mode>.results (mode: logins or alone).
measure_reps() {  # mode
  local rep cpus bin
  for rep in $(seq 1 "$reps"); do
    for cpus in - 0-3; do
      for bin in "${bins[@]}"; do
        local fields
        fields=$(run_logins "$bin" "$cpus" "$1")
        echo "$bin.$cpus $fields" >>"$work/$1.results"
        echo "rep $rep, cpus $cpus, $bin: $fields" >&2
      done
    done
  done
}

# "v1 v2 ... (median m)" of one field of one build and CPU set.
summary() {  # mode key field(2..)
  local values
  values=$(awk -v k="$2" -v c="$3" '$1==k {printf "%s ", $c}' "$work/$1.results")
  # shellcheck disable=SC2086
  echo "${values}(median $(median $values))"
}

for part in "${parts[@]}"; do
  case $part in
    floods)
      # An earlier build that stops answering fails the liveness check: ours only.
      run_floods "${bins[0]}" ;;
    logins)
      # Fields: /healthz p99 (ms), logins/s, /healthz/s.
      measure_reps logins
      echo "## /healthz p99 (ms) while 32 concurrent logins run; $reps interleaved reps; $(nproc) cores"
      echo "(load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
      for bin in "${bins[@]}"; do
        echo "$bin: every CPU: $(summary logins "$bin.-" 2); taskset -c 0-3: $(summary logins "$bin.0-3" 2)"
      done
      echo "## logins/s and /healthz/s meanwhile (the probe is a closed-loop flood: what it gets the logins lose)"
      for bin in "${bins[@]}"; do
        echo "$bin: every CPU: $(summary logins "$bin.-" 3), /healthz/s $(summary logins "$bin.-" 4); taskset -c 0-3: $(summary logins "$bin.0-3" 3), /healthz/s $(summary logins "$bin.0-3" 4)"
      done ;;
    alone)
      # Fields: logins/s, server CPU ms per login.
      measure_reps alone
      echo "## 32 concurrent logins alone; $reps interleaved reps; $(nproc) cores (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
      for bin in "${bins[@]}"; do
        echo "$bin: every CPU: logins/s $(summary alone "$bin.-" 2), CPU ms/login $(summary alone "$bin.-" 3); taskset -c 0-3: logins/s $(summary alone "$bin.0-3" 2), CPU ms/login $(summary alone "$bin.0-3" 3)"
      done ;;
    *) echo "unknown part $part" >&2; exit 2 ;;
  esac
done
