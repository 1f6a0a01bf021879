#!/usr/bin/env bash
# HTTP benchmarks: wrk against the server of BUILD_DIR and against nginx (started here on
# loopback with the same file, the same login page bytes and a `return 200 "OK"` health check),
# same settings, interleaved, REPS repetitions, medians. Then: /healthz latency while 64 connections sit in a handler that blocks 50 ms,
# /healthz latency while 2,000 slowloris connections trickle never-ending headers, and the
# server's memory under a cookie-less flood and with 10,000 idle keep-alive connections.
#
# usage: bench/http/run.sh            (after the `bench` preset's build: make bench)
# knobs: BUILD_DIR=build-bench DURATION=8s THREADS=4 CONNS=64 REPS=3
#        PARTS="throughput blocking slowloris memory" (a subset runs only those parts)
#        BEFORE_BUILD_DIR=<build tree of an earlier commit>: its servers run interleaved
#        with ours and nginx in the throughput and slowloris parts, for a before/after table
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
build=$(cd "$repo" && realpath -m "${BUILD_DIR:-build-bench}")
duration=${DURATION:-8s}
threads=${THREADS:-4}
conns=${CONNS:-64}
reps=${REPS:-3}
parts=" ${PARTS:-throughput blocking slowloris memory} "
server_bin=$build/server
test_server_bin=$build/tests/e2e/e2e_test_server
before_build=""
bins=("$server_bin" "$test_server_bin")
if [[ -n ${BEFORE_BUILD_DIR:-} ]]; then
  before_build=$(cd "$repo" && realpath -m "$BEFORE_BUILD_DIR")
  bins+=("$before_build/server" "$before_build/tests/e2e/e2e_test_server")
fi

for bin in "${bins[@]}"; do
  if [[ ! -x $bin ]]; then
    echo "missing $bin: build it first (make bench, or cmake --build --preset bench)" >&2
    exit 1
  fi
done
bench_need_tools wrk nginx python3
bench_work_dir http

# GET http://127.0.0.1:PORT/PATH; prints the Set-Cookie value's "name=value" part, or fails.
http_get() {  # port path
  python3 - "$1" "$2" <<'PY'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=2)
c.request("GET", sys.argv[2])
r = c.getresponse()
r.read()
if r.status != 200:
    sys.exit(1)
print((r.getheader("Set-Cookie") or "").split(";")[0])
PY
}

# A 4 KiB static file, served by both; the page templates, for a rendered page.
mkdir -p "$work/web/static"
head -c 4096 /dev/zero | tr '\0' 'a' > "$work/web/static/bench.css"
ln -s "$repo/web/templates" "$work/web/templates"

start_ours() {  # binary port -> sets $last_pid
  (cd "$work" && APP_PORT=$2 APP_ENV=develop EMAIL_SINK_DIR="$work/mail" \
     DB_SQLITE_PATH="$work/app.db" exec "$1" >"$work/server-$2.log" 2>&1) &
  last_pid=$!
  pids+=("$last_pid")
  wait_ready "$2"
}

port_ours=$(free_port)
start_ours "$server_bin" "$port_ours"
pid_ours=$last_pid
port_test=$(free_port)
start_ours "$test_server_bin" "$port_test"
pid_test=$last_pid
if [[ -n $before_build ]]; then
  port_before=$(free_port)
  start_ours "$before_build/server" "$port_before"
  pid_before=$last_pid
  port_before_test=$(free_port)
  start_ours "$before_build/tests/e2e/e2e_test_server" "$port_before_test"
  pid_before_test=$last_pid
fi

# nginx serves the login page as the bytes our server renders.
curl -fs "http://127.0.0.1:$port_ours/login" >"$work/web/login.html"
port_nginx=$(free_port)
start_nginx "$port_nginx" "include /etc/nginx/mime.types;" \
  "location /static/ { root $work/web; } location = /login { default_type text/html; alias $work/web/login.html; }"
bench_same_bytes "http://127.0.0.1:$port_nginx/static/bench.css" "$work/web/static/bench.css"
bench_same_bytes "http://127.0.0.1:$port_nginx/login" "$work/web/login.html"

# A live session: one that holds data, made through a test route of the test server.
cookie=$(http_get "$port_test" "/test/remember?v=1")
echo "live session cookie: $cookie" >&2
if [[ -n $before_build ]]; then
  before_cookie=$(http_get "$port_before_test" "/test/remember?v=1")
fi

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Prints "req/s" of a wrk run; with a server pid, "req/s cpu-us-per-request peak-rss-kib": the
# server's own CPU time (user + system) per request, which a busy shared machine disturbs far
# less, and its peak RSS during the run (VmHWM, reset before it).
rps() {  # url header-or-"" [server-pid]
  local out args=(-t"$threads" -c"$conns" -d"$duration") t0 t1 hwm
  [[ -z $2 ]] || args+=(-H "$2")
  if [[ -n ${3:-} ]]; then
    echo 5 >"/proc/$3/clear_refs"
    t0=$(cpu_ticks "$3")
  fi
  out=$(wrk "${args[@]}" "$1")
  if [[ -n ${3:-} ]]; then
    t1=$(cpu_ticks "$3")
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$3/status")
    awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v hwm="$hwm" \
      '/^Requests\/sec:/ {r = $2} /requests in/ {n = $1} END {printf "%s %.2f %s\n", r, t * 1e6 / hz / n, hwm}' <<<"$out"
  else
    awk '/^Requests\/sec:/ {print $2}' <<<"$out"
  fi
}

if [[ $parts == *" throughput "* ]]; then
declare -A results
scenarios=(health health_cookie static login_page)
for rep in $(seq 1 "$reps"); do
  for s in "${scenarios[@]}"; do
    was="" was_cpu="" was_hwm=""
    case $s in
      health) url=/healthz hdr="" bhdr="" port_a=$port_ours pid_a=$pid_ours port_b=${port_before:-} pid_b=${pid_before:-} ;;
      health_cookie) url=/healthz hdr="Cookie: $cookie" bhdr="Cookie: ${before_cookie:-}" port_a=$port_test pid_a=$pid_test port_b=${port_before_test:-} pid_b=${pid_before_test:-} ;;
      static) url=/static/bench.css hdr="" bhdr="" port_a=$port_ours pid_a=$pid_ours port_b=${port_before:-} pid_b=${pid_before:-} ;;
      login_page) url=/login hdr="" bhdr="" port_a=$port_ours pid_a=$pid_ours port_b=${port_before:-} pid_b=${pid_before:-} ;;
    esac
    # Odd repetitions run the earlier build first, even ones last, so order favours neither.
    if [[ -n $before_build && $((rep % 2)) == 1 ]]; then
      read -r was was_cpu was_hwm < <(rps "http://127.0.0.1:$port_b$url" "$bhdr" "$pid_b")
    fi
    read -r ours ours_cpu ours_hwm < <(rps "http://127.0.0.1:$port_a$url" "$hdr" "$pid_a")
    theirs=$(rps "http://127.0.0.1:$port_nginx$url" "$hdr")
    if [[ -n $before_build && $((rep % 2)) == 0 ]]; then
      read -r was was_cpu was_hwm < <(rps "http://127.0.0.1:$port_b$url" "$bhdr" "$pid_b")
    fi
    results[$s.hwm]+="$ours_hwm "
    results[$s.before_hwm]+="$was_hwm "
    results[$s.before]+="$was "
    results[$s.ours]+="$ours "
    results[$s.nginx]+="$theirs "
    results[$s.cpu]+="$ours_cpu "
    results[$s.before_cpu]+="$was_cpu "
    # Ratios per repetition: the runs of one repetition see about the same machine load.
    results[$s.ratio]+="$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print a / b}') "
    if [[ -n $before_build ]]; then
      results[$s.before_ratio]+="$(awk -v a="$was" -v b="$theirs" 'BEGIN {print a / b}') "
      results[$s.gain]+="$(awk -v a="$ours" -v b="$was" 'BEGIN {print a / b}') "
    fi
    echo "rep $rep $s: ${before_build:+before $was req/s ($was_cpu us cpu/req), }ours $ours req/s" \
         "($ours_cpu us cpu/req), nginx $theirs req/s" >&2
  done
done

echo
echo "wrk -t$threads -c$conns -d$duration, $reps interleaved repetitions; medians of the req/s and"
echo "medians of the per-repetition ratios"
echo
if [[ -n $before_build ]]; then
  echo "| scenario | before | after | nginx | before/nginx | after/nginx | after/before | server CPU us/req before -> after | peak RSS KiB before -> after |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
else
  echo "| scenario | ours | nginx | ours/nginx | server CPU us/req | peak RSS KiB |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: |"
fi
for s in "${scenarios[@]}"; do
  # shellcheck disable=SC2086
  o=$(median ${results[$s.ours]})
  # shellcheck disable=SC2086
  n=$(median ${results[$s.nginx]})
  case $s in
    health) name="GET /healthz, no cookie" ;;
    health_cookie) name="GET /healthz, live session cookie" ;;
    static) name="GET /static/bench.css (4 KiB)" ;;
    login_page) name="GET /login (a rendered page)" ;;
  esac
  # shellcheck disable=SC2086
  r=$(median ${results[$s.ratio]})
  # shellcheck disable=SC2086
  c=$(median ${results[$s.cpu]})
  # shellcheck disable=SC2086
  h=$(median ${results[$s.hwm]})
  if [[ -n $before_build ]]; then
    # shellcheck disable=SC2086
    b=$(median ${results[$s.before]})
    # shellcheck disable=SC2086
    br=$(median ${results[$s.before_ratio]})
    # shellcheck disable=SC2086
    g=$(median ${results[$s.gain]})
    # shellcheck disable=SC2086
    bc=$(median ${results[$s.before_cpu]})
    # shellcheck disable=SC2086
    bh=$(median ${results[$s.before_hwm]})
    awk -v name="$name" -v b="$b" -v o="$o" -v n="$n" -v br="$br" -v r="$r" -v g="$g" \
      -v bc="$bc" -v c="$c" -v bh="$bh" -v h="$h" \
      'BEGIN {printf "| %s | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %.1f -> %.1f | %s -> %s |\n", name, b, o, n, br, r, g, bc, c, bh, h}'
  else
    awk -v name="$name" -v o="$o" -v n="$n" -v r="$r" -v c="$c" -v h="$h" \
      'BEGIN {printf "| %s | %.0f | %.0f | %.2f | %.1f | %s |\n", name, o, n, r, c, h}'
  fi
done

fi

if [[ $parts == *" blocking "* ]]; then
# Cheap requests while 64 connections are held by a handler that blocks for 50 ms.
echo
base=$(wrk -t2 -c16 -d8s --latency "http://127.0.0.1:$port_test/healthz")
base_p99=$(awk '$1=="99%" {print $2}' <<<"$base")
wrk -t2 -c64 -d14s "http://127.0.0.1:$port_test/test/sleep?ms=50" >"$work/blocked.txt" &
blocker=$!
sleep 2
cheap=$(wrk -t2 -c16 -d8s --latency "http://127.0.0.1:$port_test/healthz")
wait "$blocker"
p99=$(awk '$1=="99%" {print $2}' <<<"$cheap")
p50=$(awk '$1=="50%" {print $2}' <<<"$cheap")
cheap_rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$cheap")
blocked_rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/blocked.txt")
echo "blocking: /healthz p50 $p50, p99 $p99 ($cheap_rps req/s, wrk -t2 -c16 -d8s --latency)" \
     "while 64 connections loop on a 50 ms handler ($blocked_rps req/s); p99 without them $base_p99"

fi

if [[ $parts == *" slowloris "* ]]; then
# Cheap requests while 2,000 connections each hold a request header open, one line a second.
echo
slow_p99() {  # port -> prints the p99 of /healthz with the slowloris connections open
  local out ready
  exec {slow_fd}< <(python3 "$repo/bench/http/slowloris.py" "$1" 2000 14)
  read -r ready <&"$slow_fd"
  [[ $ready == "open 2000" ]] || { echo "slowloris did not connect: $ready" >&2; exit 1; }
  sleep 1
  out=$(wrk -t2 -c16 -d8s --latency "http://127.0.0.1:$1/healthz")
  cat <&"$slow_fd" >/dev/null
  exec {slow_fd}<&-
  awk '$1=="99%" {print $2}' <<<"$out"
}
slow_after=()
slow_before=()
for rep in $(seq 1 "$reps"); do
  [[ -z $before_build ]] || slow_before+=("$(slow_p99 "$port_before")")
  slow_after+=("$(slow_p99 "$port_ours")")
  echo "rep $rep slowloris: ${before_build:+before p99 ${slow_before[-1]}, }after p99 ${slow_after[-1]}" >&2
done
to_ms() { awk '{v=$1; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; printf "%.3f\n", v}'; }
med_ms() { for v in "$@"; do to_ms <<<"$v"; done | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "slowloris: /healthz p99 $(med_ms "${slow_after[@]}") ms${before_build:+ (before: $(med_ms "${slow_before[@]}") ms)}" \
     "while 2,000 connections trickle unfinished headers (wrk -t2 -c16 -d8s --latency," \
     "median of $reps)"
fi

if [[ $parts == *" memory "* ]]; then
# Memory: a fresh server, 10,000 then 1,000,000 cookie-less requests in all. count.lua stops
# each thread at its share; the durations only bound the runs.
port_mem=$(free_port)
start_ours "$server_bin" "$port_mem"
mem_pid=$last_pid
count_run() {  # requests-per-thread duration -> prints the number of requests made
  bench_counted_flood "$1" "$2" "$repo/bench/http/count.lua" "http://127.0.0.1:$port_mem/healthz"
}
made_10k=$(count_run 2500 3s)
rss_10k=$(rss_kib "$mem_pid")
made_1m=$(count_run 247500 40s)
rss_1m=$(rss_kib "$mem_pid")
echo "memory: RSS after the first $made_10k cookie-less requests ${rss_10k} KiB, after" \
     "$((made_10k + made_1m)) in all ${rss_1m} KiB (growth $(((rss_1m - rss_10k) / 1024)) MiB)"

read -r before after < <(python3 "$repo/bench/http/idle_conns.py" "$port_mem" "$mem_pid" 10000)
echo "idle: 10,000 keep-alive connections: RSS $before -> $after KiB," \
     "$(((after - before) * 1024 / 10000)) bytes per connection"
fi
