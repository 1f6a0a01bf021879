#!/usr/bin/env bash
# Mail delivery medians: template render, file sink, and SMTP over loopback with STARTTLS and
# AUTH PLAIN against the test peer. Expects the release build in build/ with HALVORA_BENCH=ON
# (`make bench` does both).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec tests/smtp/peer.sh build/bench/mail/mail_bench \
  --benchmark_repetitions="${REPS:-10}" --benchmark_report_aggregates_only=true "$@"
