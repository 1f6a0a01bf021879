#!/usr/bin/env bash
# Parse, execute and whole-page figures of the template engine on the users page set.
# Expects the release build in build/ with HALVORA_BENCH=ON (`make bench` does both).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${HALVORA_BENCH_BIN:-build/bench/tmpl}
exec "$bin/tmpl_bench" --benchmark_repetitions="${REPS:-10}" --benchmark_report_aggregates_only=true "$@"
