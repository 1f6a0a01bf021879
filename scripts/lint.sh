#!/usr/bin/env bash
# The checks of `make lint`, on a configured tree (default build/, from the release preset).
# usage: scripts/lint.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
scripts/check_layers.sh "$build_dir"
scripts/check_naming.sh "$build_dir"
scripts/check_header_case.sh
