#!/usr/bin/env bash
# Runs every benchmark of the tree against the build of the `bench` preset (BUILD_DIR, default
# build-bench; `make bench` builds it). Each folder under bench/ that has a run.sh is run in
# turn with the same BUILD_DIR; results go to bench/results/<folder>.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build-bench}
mkdir -p bench/results
for script in bench/*/run.sh; do
  [[ -x $script ]] || continue
  name=$(basename "$(dirname "$script")")
  echo "== $name"
  "$script" | tee "bench/results/$name.txt"
done
