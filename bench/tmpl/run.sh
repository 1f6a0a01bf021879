#!/usr/bin/env bash
# Parse, execute and whole-page figures of the template engine on the users page set.
# Uses the build in BUILD_DIR (default build-bench, the `bench` preset: `make bench`).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${HALVORA_BENCH_BIN:-${BUILD_DIR:-build-bench}/bench/tmpl}
exec "$bin/tmpl_bench" --benchmark_repetitions="${REPS:-10}" --benchmark_report_aggregates_only=true "$@"
