#!/usr/bin/env bash
# The naming rule of .clang-tidy (with the application's fixed names), checked by clang-tidy
# over every project source of the compile database. Fails on any finding.
# usage: scripts/check_naming.sh [BUILD_DIR]   (JOBS sets the parallel runs, default all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
jobs=${JOBS:-$(nproc)}
if [[ ! -f $build_dir/compile_commands.json ]]; then
  echo "check_naming: $build_dir/compile_commands.json is missing; configure first" >&2
  exit 2
fi

# The database holds GCC's flags; clang 16 spells C++23 as c++2b and needs the concepts level
# for libstdc++'s <expected> (as in the fuzz preset; undefined first, so it is no redefinition).
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy-16 -p "$build_dir" -j "$jobs" -quiet \
  -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
  "^$PWD/(lib|src|cmd|tests|bench|cmake)/" >"$log" 2>&1 || status=$?

findings=$(grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error):' "$log" | sort -u || true)
if ((status != 0)) || [[ -n $findings ]]; then
  if [[ -n $findings ]]; then echo "$findings"; else cat "$log"; fi
  echo "check_naming: $(grep -c . <<<"$findings") finding(s)" >&2
  exit 1
fi
echo "check_naming: clean"
