#!/usr/bin/env bash
# The template benchmark of the working tree against an earlier commit, in one run:
#   [JOBS=n] bench/tmpl/compare.sh [COMMIT] [ROUNDS]
# Builds tmpl_bench of COMMIT in a temporary worktree (removed afterwards) and of the working
# tree in build-bench/ (the `bench` preset), then runs the two in turn ROUNDS times (the machine
# may be busy: alternating spreads the noise over both) and prints each round's medians and the
# median of the rounds.
set -euo pipefail
cd "$(dirname "$0")/../.."
commit=${1:-4fdf9ac}
rounds=${2:-3}
reps=${REPS:-10}
filter='BM_Parse$|BM_Execute$|BM_PageParseAndExecute$'

work=$(mktemp -d)
before_tree=$work/before
cleanup() {
  git worktree remove --force "$before_tree" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

git worktree add --detach "$before_tree" "$commit" >/dev/null
cmake -S "$before_tree" -B "$before_tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHALVORA_BENCH=ON >/dev/null
cmake --build "$before_tree/build" -j "${JOBS:-$(nproc)}" --target tmpl_bench >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${JOBS:-$(nproc)}" --target tmpl_bench >/dev/null

run() {  # binary, output file
  "$1" --benchmark_filter="$filter" --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$2" 2>/dev/null
}
for ((r = 1; r <= rounds; r++)); do
  run "$before_tree/build/bench/tmpl/tmpl_bench" "$work/before-$r.json"
  run build-bench/bench/tmpl/tmpl_bench "$work/after-$r.json"
done

python3 - "$work" "$rounds" "$commit" <<'EOF'
import json, statistics, subprocess, sys
work, rounds, commit = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def medians(path):
    out = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = b["cpu_time"]
    return out

head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
dirty = subprocess.run(["git", "status", "--porcelain"], capture_output=True, text=True).stdout.strip()
print(f"tmpl_bench CPU time per iteration (median of {rounds} rounds, each the median of repetitions)")
print(f"before: {commit}   after: {head}{' (with uncommitted changes)' if dirty else ''}")
names = None
rows = {}
for r in range(1, rounds + 1):
    b, a = medians(f"{work}/before-{r}.json"), medians(f"{work}/after-{r}.json")
    names = names or list(b)
    print(f"round {r}: " + "  ".join(f"{n} {b[n]/1000:.1f}/{a[n]/1000:.1f} us" for n in names))
    for n in names:
        rows.setdefault(n, ([], []))
        rows[n][0].append(b[n])
        rows[n][1].append(a[n])
print(f"{'benchmark':28} {'before us':>10} {'after us':>10} {'change':>8}")
for n in names:
    b, a = statistics.median(rows[n][0]), statistics.median(rows[n][1])
    print(f"{n:28} {b/1000:10.1f} {a/1000:10.1f} {100*(a-b)/b:+7.1f}%")
EOF
