#!/usr/bin/env bash
# Where a thread of the server waits for a CPU while 32 concurrent logins run (the load of
# `run.sh logins`): per thread kind, the run-queue wait per wake-up from perf sched timehist
# (p50, p99, max, share over 1 ms) and the run-queue time against the CPU time from
# /proc/<pid>/task/*/schedstat, over the 4 s in which /healthz is probed (its p99 printed too).
# Thread kinds: the watchdog, runners that served loops (short runs) and runners that hashed
# (more than 1 ms of CPU per run on average); a build whose threads carry no names (before
# they had them) shows the watchdog among the loop threads.
# Usage: bench/floods/sched_waits.sh [cpus]   (cpus: a taskset list, - for every CPU; default -)
#        BUILD_DIR=<build tree> (default build-bench); needs perf (linux-perf) and root for it.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
build=$(cd "$repo" && realpath -m "${BUILD_DIR:-build-bench}")
cpus=${1:--}
password=bench-pass-1
bin=$build/server
[[ -x $bin ]] || { echo "missing $bin: build it first (make bench)" >&2; exit 1; }
bench_need_tools wrk python3 taskset perf
bench_work_dir sched
mkdir -p "$work/web"
cp -r "$repo/web/templates" "$repo/web/static" "$repo/web/emails" "$work/web/"

port=$(free_port)
mask=()
[[ $cpus == - ]] || mask=(taskset -c "$cpus")
start_seeded_server "$bin" "$port" "$work/logins.sqlite3" "$password" "${mask[@]}"
pid=$server_pid

snapshot() {  # file: tid comm cpu_ns wait_ns slices
  local t
  for t in /proc/"$pid"/task/*; do
    echo "${t##*/} $(tr ' ' '_' <"$t/comm") $(cat "$t/schedstat" 2>/dev/null || echo '0 0 0')"
  done >"$1"
}

SEED_PASSWORD=$password wrk -t4 -c32 -d7s -s "$repo/bench/web/login.lua" \
  "http://127.0.0.1:$port/login" >"$work/logins.txt" &
loginer=$!
sleep 1
snapshot "$work/before"
perf sched record -a -o "$work/perf.data" -- sleep 4 >/dev/null 2>&1 &
recorder=$!
wrk -t1 -c4 -d4s --latency "http://127.0.0.1:$port/healthz" >"$work/healthz.txt"
wait "$recorder"
snapshot "$work/after"
wait "$loginer"
perf sched timehist -i "$work/perf.data" 2>/dev/null >"$work/timehist.txt" || true

echo "## $bin, cpus $cpus, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "/healthz p99 $(awk '$1=="99%" {print $2}' "$work/healthz.txt"), logins/s $(awk '$1=="Requests/sec:" {print $2}' "$work/logins.txt")"
python3 - "$work/before" "$work/after" "$work/timehist.txt" "$pid" <<'PY'
import collections, re, sys
before = {l.split()[0]: l.split() for l in open(sys.argv[1])}
after = {l.split()[0]: l.split() for l in open(sys.argv[2])}
named = any(a[1].startswith("web-") for a in after.values())
kind = {}
cpu = collections.Counter()
wait = collections.Counter()
for tid, a in after.items():
    b = before.get(tid, [tid, a[1], "0", "0", "0"])
    dc, dw, ds = (int(a[i]) - int(b[i]) for i in (2, 3, 4))
    if ds <= 0:
        continue
    name = a[1]
    if name == "web-watchdog":
        k = "watchdog"
    elif name == "web-runner":
        k = "runner, hashing" if dc / ds > 1e6 else "runner, serving loops"
    elif name == "server" and tid != sys.argv[4] and not named:
        # A build that names no thread: the watchdog counts among the loop threads.
        k = "runner, hashing" if dc / ds > 1e6 else "runner or watchdog (unnamed)"
    else:
        k = "other (" + name + ")"
    kind[tid] = k
    cpu[k] += dc
    wait[k] += dw
delays = collections.defaultdict(list)
line = re.compile(r"^\s*\d+\.\d+\s+\[\d+\]\s+\S*\[(\d+)/" + sys.argv[4] + r"\]\s+([\d.]+)\s+([\d.]+)")
for l in open(sys.argv[3]):
    m = line.match(l)
    if m and m.group(1) in kind:
        delays[kind[m.group(1)]].append(float(m.group(3)))
print("| threads | run-queue ms per CPU ms | wake-ups | wait p50 | p99 | max | share > 1 ms |")
print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
for k in sorted(cpu):
    d = sorted(delays.get(k, [])) or [0.0]
    over = sum(1 for x in d if x > 1.0) / len(d)
    print(f"| {k} | {wait[k] / max(cpu[k], 1):.2f} | {len(d)} | {d[len(d) // 2]:.3f} ms | "
          f"{d[int(len(d) * 0.99)]:.3f} ms | {d[-1]:.3f} ms | {over:.2%} |")
PY
