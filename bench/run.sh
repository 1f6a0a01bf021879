#!/usr/bin/env bash
# Runs every benchmark of the tree against the release build in build/. Each folder under
# bench/ that has a run.sh is run in turn; results go to bench/results/<folder>.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p bench/results
for script in bench/*/run.sh; do
  [[ -x $script ]] || continue
  name=$(basename "$(dirname "$script")")
  echo "== $name"
  "$script" | tee "bench/results/$name.txt"
done
