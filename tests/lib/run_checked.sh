# Sourced by the wrappers that run a command against a throwaway peer server
# (tests/pg/with_postgres.sh, tests/redis/with_redis.sh); they set $work, $child and
# $require_tests and trap TERM and INT.
#
# run_checked <wrapper> <peer> <command...>: runs the command in the background and waits, so
# that a TERM reaches the wrapper's trap while it runs; prints its output; then exits with its
# status, or with 1 when $require_tests is set and no GoogleTest case passed.
run_checked() {
  local wrapper=$1 peer=$2 rc
  shift 2
  set +e
  "$@" >"$work/output" 2>&1 &
  child=$!
  wait "$child"
  rc=$?
  child=
  set -e
  cat "$work/output"
  if ((rc == 0)) && [[ -n $require_tests ]] &&
     ! grep -qE '^\[  PASSED  \] [1-9][0-9]* test' "$work/output"; then
    echo "$wrapper: no test ran against $peer" >&2
    rc=1
  fi
  exit "$rc"
}
