#!/usr/bin/env bash
# Memory and CPU of one 4 MiB request body per body reader, and the RSS after bursts of large
# bodies (bench/bodies/bodies.py), against the server of BUILD_DIR (default build-bench). Give
# BEFORE=/path/to/an/older/server to interleave a before/after comparison.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build-bench}
servers=(--server "after=$BUILD_DIR/server")
[[ -n ${BEFORE:-} ]] && servers=(--server "before=$BEFORE" "${servers[@]}")
exec python3 bench/bodies/bodies.py "${servers[@]}" "$@"
