#!/usr/bin/env bash
# Web front end benchmarks: wrk against the server of BUILD_DIR on seeded SQLite databases, each scenario
# as a ratio against a reference measured in the same run, interleaved, REPS repetitions,
# medians:
#   GET /login                      vs nginx serving the same bytes as a static file
#   GET /admin/users/table?...      as the administrator, 10,000 and 100,000 users, vs nginx
#                                   serving the same bytes; the same with q=ab (reported)
#   POST /login (seeded password)   vs the bcrypt limit: cores / seconds of one cost-10 hash,
#                                   and vs what `nproc` processes hashing side by side reach at
#                                   that moment (the machine may be shared); /healthz p99 is
#                                   measured while the logins run
# The servers run with APP_ENV=prod, so that the SQL log (every statement in develop) is off.
# Beside req/s every server scenario reports the server's CPU time per request (user + system
# of the server process over the wrk run / requests answered): far steadier than req/s on a
# shared machine. Each server's peak RSS (VmHWM) is printed at the end.
#
# usage: bench/web/run.sh           (after the `bench` preset's build: make bench)
# knobs: BUILD_DIR=build-bench DURATION=6s THREADS=4 CONNS=32 REPS=3
#        SCENARIOS="login_page table10 table100 search10 search100 login_post" (a subset)
#        BEFORE_BUILD_DIR=<build tree of an earlier commit>: its server runs on copies of the
#        same databases, interleaved with ours (alternating which goes first), for before/after
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
build=$(cd "$repo" && realpath -m "${BUILD_DIR:-build-bench}")
duration=${DURATION:-6s}
threads=${THREADS:-4}
conns=${CONNS:-32}
reps=${REPS:-3}
server_bin=$build/server
before_bin=""
[[ -z ${BEFORE_BUILD_DIR:-} ]] || before_bin=$(cd "$repo" && realpath -m "$BEFORE_BUILD_DIR")/server
read -r -a scenarios <<<"${SCENARIOS:-login_page table10 table100 search10 search100 login_post}"
password=bench-pass-1
table_query="page=3&pageSize=50&sort=email&dir=desc"

for bin in "$server_bin" $before_bin; do
  [[ -x $bin ]] || { echo "missing $bin: build it first (make bench)" >&2; exit 1; }
done
bench_need_tools wrk nginx python3 curl
bench_work_dir web

# The server's files, read at run time from its working directory.
mkdir -p "$work/web" "$work/nginx/root"
cp -r "$repo/web/templates" "$repo/web/static" "$repo/web/emails" "$work/web/"

start_server() {  # db port env seed [binary] -> sets $last_pid
  (cd "$work" && APP_PORT=$2 APP_ENV=$3 SEED_ENABLED=$4 SEED_PASSWORD=$password \
     DB_SQLITE_PATH="$work/$1" EMAIL_SINK_DIR="$work/mail" exec "${5:-$server_bin}" \
     >"$work/server-$2.log" 2>&1) &
  last_pid=$!
  pids+=("$last_pid")
  wait_ready "$2" 200
}
stop_server() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Two databases: migrated and seeded once in develop, then filled.
for n in 10000 100000; do
  port=$(free_port)
  start_server "users-$n.db" "$port" develop true
  stop_server "$last_pid"
  python3 "$repo/bench/web/seed_users.py" "$work/users-$n.db" "$n" >/dev/null
  [[ -z $before_bin ]] || cp "$work/users-$n.db" "$work/before-users-$n.db"
done

port10=$(free_port); start_server users-10000.db "$port10" prod false; pid10=$last_pid
port100=$(free_port); start_server users-100000.db "$port100" prod false; pid100=$last_pid
if [[ -n $before_bin ]]; then
  bport10=$(free_port); start_server before-users-10000.db "$bport10" prod false "$before_bin"
  bpid10=$last_pid
  bport100=$(free_port); start_server before-users-100000.db "$bport100" prod false "$before_bin"
  bpid100=$last_pid
fi

login_cookie() {  # port -> "name=id" of a logged-in administrator
  curl -s -o /dev/null -D - -d "email=admin%40example.com&password=$password" \
    "http://127.0.0.1:$1/login" | awk -F'[: ;]+' 'tolower($1)=="set-cookie" {print $2; exit}'
}
cookie10=$(login_cookie "$port10")
cookie100=$(login_cookie "$port100")
[[ -n $cookie10 && -n $cookie100 ]] || { echo "login failed" >&2; exit 1; }
if [[ -n $before_bin ]]; then
  bcookie10=$(login_cookie "$bport10")
  bcookie100=$(login_cookie "$bport100")
  [[ -n $bcookie10 && -n $bcookie100 ]] || { echo "login on the earlier build failed" >&2; exit 1; }
fi

# nginx serves the very bytes our server answers.
curl -fs "http://127.0.0.1:$port10/login" >"$work/nginx/root/login.html"
curl -fs -H "Cookie: $cookie10" "http://127.0.0.1:$port10/admin/users/table?$table_query" \
  >"$work/nginx/root/table.html"
grep -q "<table" "$work/nginx/root/table.html" || { echo "no table for the admin" >&2; exit 1; }
if [[ -n $before_bin ]]; then
  # Both builds must answer the same page: same rows in the same order.
  for q in "$table_query" "$table_query&q=ab"; do
    cmp -s <(curl -fs -H "Cookie: $cookie10" "http://127.0.0.1:$port10/admin/users/table?$q") \
           <(curl -fs -H "Cookie: $bcookie10" "http://127.0.0.1:$bport10/admin/users/table?$q") ||
      { echo "the two builds answer table?$q differently" >&2; exit 1; }
  done
fi
port_nginx=$(free_port)
start_nginx "$port_nginx" "default_type text/html;" "root $work/nginx/root;"
bench_same_bytes "http://127.0.0.1:$port_nginx/login.html" "$work/nginx/root/login.html"
bench_same_bytes "http://127.0.0.1:$port_nginx/table.html" "$work/nginx/root/table.html"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
wrk_run() {  # url [header|-] [script] -> wrk output
  local args=(-t"$threads" -c"$conns" -d"$duration")
  [[ ${2:--} != - ]] && args+=(-H "$2")
  [[ -n ${3:-} ]] && args+=(-s "$3")
  wrk "${args[@]}" "$1"
}
rps_of() { awk '/^Requests\/sec:/ {print $2}'; }
non2xx_of() { awk '/Non-2xx or 3xx responses:/ {print $5}'; }
# "req/s cpu-us-per-request peak-rss-kib" of one wrk run against the server with pid PID. The
# peak (VmHWM) is reset before the run (clear_refs 5), so it is this page's own.
measure() {  # pid url header
  local t0 t1 out hwm
  echo 5 >"/proc/$1/clear_refs"
  t0=$(cpu_ticks "$1")
  out=$(wrk_run "$2" "$3")
  t1=$(cpu_ticks "$1")
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$1/status")
  awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v hwm="$hwm" \
    '/^Requests\/sec:/ {r = $2} /requests in/ {n = $1} END {printf "%s %.1f %s\n", r, t * 1e6 / hz / n, hwm}' <<<"$out"
}
declare -A r
# One server scenario: ours and (when given) the earlier build, alternating which runs first.
server_case() {  # name rep path pid port cookie bpid bport bcookie
  local rps cpu hwm
  if [[ -n $before_bin && $(($2 % 2)) == 1 ]]; then
    read -r rps cpu hwm < <(measure "$7" "http://127.0.0.1:$8$3" "$9")
    r[$1.before]+="$rps "; r[$1.before_cpu]+="$cpu "; r[$1.before_hwm]+="$hwm "
  fi
  read -r rps cpu hwm < <(measure "$4" "http://127.0.0.1:$5$3" "$6")
  r[$1.ours]+="$rps "; r[$1.cpu]+="$cpu "; r[$1.hwm]+="$hwm "
  if [[ -n $before_bin && $(($2 % 2)) == 0 ]]; then
    read -r rps cpu hwm < <(measure "$7" "http://127.0.0.1:$8$3" "$9")
    r[$1.before]+="$rps "; r[$1.before_cpu]+="$cpu "; r[$1.before_hwm]+="$hwm "
  fi
}
last() { local a=($1); echo "${a[-1]}"; }
# The ratios of this repetition's runs to its reference: runs of one repetition see about the
# same machine load, so the median of these is steadier than a ratio of medians.
rep_ratios() {  # scenario
  local ref
  ref=$(last "${r[$1.ref]}")
  r[$1.ratio]+="$(awk -v a="$(last "${r[$1.ours]}")" -v b="$ref" 'BEGIN {print a / b}') "
  if [[ -n $before_bin ]]; then
    r[$1.before_ratio]+="$(awk -v a="$(last "${r[$1.before]}")" -v b="$ref" 'BEGIN {print a / b}') "
  fi
}
for rep in $(seq 1 "$reps"); do
  for s in "${scenarios[@]}"; do
    case $s in
      login_page)
        server_case "$s" "$rep" /login "$pid10" "$port10" - "${bpid10:-}" "${bport10:-}" -
        r[$s.ref]+="$(wrk_run "http://127.0.0.1:$port_nginx/login.html" | rps_of) "
        rep_ratios "$s" ;;
      table10)
        server_case "$s" "$rep" "/admin/users/table?$table_query" "$pid10" "$port10" "Cookie: $cookie10" \
          "${bpid10:-}" "${bport10:-}" "Cookie: ${bcookie10:-}"
        r[$s.ref]+="$(wrk_run "http://127.0.0.1:$port_nginx/table.html" | rps_of) "
        rep_ratios "$s" ;;
      table100)
        server_case "$s" "$rep" "/admin/users/table?$table_query" "$pid100" "$port100" "Cookie: $cookie100" \
          "${bpid100:-}" "${bport100:-}" "Cookie: ${bcookie100:-}" ;;
      search10)
        server_case "$s" "$rep" "/admin/users/table?$table_query&q=ab" "$pid10" "$port10" "Cookie: $cookie10" \
          "${bpid10:-}" "${bport10:-}" "Cookie: ${bcookie10:-}" ;;
      search100)
        server_case "$s" "$rep" "/admin/users/table?$table_query&q=ab" "$pid100" "$port100" "Cookie: $cookie100" \
          "${bpid100:-}" "${bport100:-}" "Cookie: ${bcookie100:-}" ;;
      login_post)
        # One-core hash time first, then the logins with /healthz sampled beside them.
        r[$s.hash]+="$(REPS=3 python3 "$repo/bench/web/bcrypt_time.py") "
        r[$s.par]+="$(python3 "$repo/bench/web/bcrypt_time.py" "$(nproc)" 4) "
        SEED_PASSWORD=$password wrk_run "http://127.0.0.1:$port10/login" - \
          "$repo/bench/web/login.lua" >"$work/logins.txt" &
        loginer=$!
        sleep 1
        health=$(wrk -t1 -c4 -d4s --latency "http://127.0.0.1:$port10/healthz")
        wait "$loginer"
        r[$s.ours]+="$(rps_of <"$work/logins.txt") "
        bad=$(non2xx_of <"$work/logins.txt")
        [[ -z $bad ]] || echo "warning: $bad logins did not redirect" >&2
        r[$s.p99]+="$(awk '$1=="99%" {v=$2; if (v ~ /us$/) v=v/1000; else if (v ~ /ms$/) v=v+0; else if (v ~ /s$/) v=v*1000; print v}' <<<"$health") " ;;
    esac
    echo "rep $rep $s: ours ${r[$s.ours]:-}(cpu ${r[$s.cpu]:-}) before ${r[$s.before]:-} (cpu ${r[$s.before_cpu]:-})" >&2
  done
done

cores=$(nproc)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf (a / b < 0.1 ? "%.3f" : "%.2f"), a / b}'; }
m() { median ${r[$1]:-0}; }  # shellcheck disable=SC2086
has() { [[ " ${scenarios[*]} " == *" $1 "* ]]; }

echo "wrk -t$threads -c$conns -d$duration, $reps interleaved repetitions, medians; $cores cores"
echo "(shared machine; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
echo
echo "| scenario | ours (req/s) | reference (req/s) | ratio (median of the repetitions') | target |"
echo "| --- | ---: | ---: | ---: | --- |"
rr() {  # scenario -> "after" or "before -> after" median ratio of the repetitions
  local a
  a=$(awk -v v="$(m "$1.ratio")" 'BEGIN {printf (v < 0.1 ? "%.3f" : "%.2f"), v}')
  if [[ -n $before_bin ]]; then
    awk -v v="$(m "$1.before_ratio")" -v a="$a" 'BEGIN {printf (v < 0.1 ? "%.3f -> %s" : "%.2f -> %s"), v, a}'
  else
    echo "$a"
  fi
}
lp=$(m login_page.ours); lr=$(m login_page.ref)
has login_page && echo "| GET /login vs nginx, same bytes | $lp | $lr | $(rr login_page) | >= 0.35 (goal 0.45) |"
t10=$(m table10.ours); tr=$(m table10.ref)
has table10 && echo "| GET table ($table_query), 10,000 users vs nginx | $t10 | $tr | $(rr table10) | >= 0.18 (goal 0.25) |"
t100=$(m table100.ours)
has table10 && has table100 && echo "| the same at 100,000 users vs 10,000 | $t100 | $t10 | $(ratio "$t100" "$t10") | >= 0.7 |"
s10=$(m search10.ours); s100=$(m search100.ours)
has table10 && has search10 && echo "| the same with q=ab, 10,000 users vs nginx | $s10 | $tr | $(ratio "$s10" "$tr") | report |"
has table10 && has search100 && echo "| the same with q=ab, 100,000 users vs nginx | $s100 | $tr | $(ratio "$s100" "$tr") | report |"
if has login_post; then
  hash=$(m login_post.hash); lo=$(m login_post.ours)
  limit=$(awk -v c="$cores" -v h="$hash" 'BEGIN {printf "%.1f", c / h}')
  echo "| POST /login vs bcrypt limit ($cores cores / $(awk -v h="$hash" 'BEGIN {printf "%.1f", h*1000}') ms) | $lo | $limit | $(ratio "$lo" "$limit") | >= 0.8 (goal 0.9) |"
  par=$(m login_post.par)
  echo "| POST /login vs $cores processes hashing side by side, same moment | $lo | $par | $(ratio "$lo" "$par") | (shared machine) |"
  echo
  echo "/healthz p99 while the logins run (wrk -t1 -c4 -d4s --latency): $(m login_post.p99) ms (target < 10 ms)"
fi

echo
echo "Server CPU time per request (us), req/s and the peak RSS during the page's runs (VmHWM, KiB;"
echo "a database page mapped by several pooled connections counts once per mapping), medians${before_bin:+;}"
[[ -z $before_bin ]] || echo "earlier build -> this one:"
echo
echo "| scenario | CPU us/request | req/s | peak RSS KiB |"
echo "| --- | ---: | ---: | ---: |"
for s in login_page table10 table100 search10 search100; do
  has "$s" || continue
  if [[ -n $before_bin ]]; then
    echo "| $s | $(m "$s.before_cpu") -> $(m "$s.cpu") | $(m "$s.before") -> $(m "$s.ours") | $(m "$s.before_hwm") -> $(m "$s.hwm") |"
  else
    echo "| $s | $(m "$s.cpu") | $(m "$s.ours") | $(m "$s.hwm") |"
  fi
done
echo
# VmHWM counts a page of a memory-mapped database file once per connection that maps it;
# Pss shares each page among its mappers and RssAnon is the private heap alone.
mem() {  # pid -> "peak / pss / anon" in KiB
  printf '%s / %s / %s' "$(awk '/^VmHWM:/ {print $2}' "/proc/$1/status")" \
    "$(awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup")" "$(awk '/^RssAnon:/ {print $2}' "/proc/$1/status")"
}
echo "Memory at the end, KiB (peak RSS VmHWM / Pss / RssAnon):"
echo "10,000 users $(mem "$pid10"); 100,000 users $(mem "$pid100")"
[[ -z $before_bin ]] || echo "earlier build: 10,000 users $(mem "$bpid10"); 100,000 users $(mem "$bpid100")"
