#!/usr/bin/env bash
# Password hashing next to libxcrypt, the user search's scan with SQLite's built-in lower() and
# like() next to the driver's own, then the repository benchmarks on SQLite and, inside a
# throwaway server, on PostgreSQL. Uses the build in BUILD_DIR (default build-bench: `make bench`).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${HALVORA_BENCH_BIN:-${BUILD_DIR:-build-bench}/bench/db}
"$bin/passwords_bench" --benchmark_report_aggregates_only=true
"$bin/text_functions_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
bash tests/pg/with_postgres.sh --any "$bin/repo_bench"
