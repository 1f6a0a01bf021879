#!/usr/bin/env bash
# Mail delivery medians: template render, file sink, and SMTP over loopback with STARTTLS and
# AUTH PLAIN against the test peer. Uses the build in BUILD_DIR (default build-bench, the `bench`
# preset: `make bench`).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec tests/smtp/peer.sh "${BUILD_DIR:-build-bench}/bench/mail/mail_bench" \
  --benchmark_repetitions="${REPS:-10}" --benchmark_report_aggregates_only=true "$@"
