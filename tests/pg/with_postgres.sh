#!/usr/bin/env bash
# Runs one command against a throwaway PostgreSQL 15 server: initdb into a temporary
# directory (as the unprivileged "postgres" user when we are root), start it on a free
# loopback port with a random password, hand its DSN over in HALVORA_TEST_PG_DSN, and stop it
# and remove everything afterwards, also when the command fails or we are interrupted.
# The command must run at least one GoogleTest case (a run that selects none fails), unless
# --any is given first (benchmarks and other tools).
set -euo pipefail

require_tests=1
if [[ ${1:-} == --any ]]; then
  require_tests=
  shift
fi
if (($# == 0)); then
  echo "usage: $0 [--any] command [args...]" >&2
  exit 2
fi

pg_bin=${HALVORA_PG_BIN:-/usr/lib/postgresql/15/bin}
if [[ ! -x $pg_bin/initdb ]]; then
  echo "with_postgres: $pg_bin/initdb not found (install the postgresql package)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/halvora-pg.XXXXXX")
run_as=()
if [[ $(id -u) -eq 0 ]]; then
  run_as=(runuser -u postgres --)
fi

child=
cleanup() {
  if [[ -n $child ]]; then kill "$child" 2>/dev/null || true; fi
  if [[ -f $work/data/postmaster.pid ]]; then
    "${run_as[@]}" "$pg_bin/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" >"$work/pwfile"
chmod 600 "$work/pwfile"
if ((${#run_as[@]})); then chown -R postgres: "$work"; fi

# The server's user may not be allowed into the caller's directory.
orig_dir=$PWD
cd "$work"
if ! "${run_as[@]}" "$pg_bin/initdb" -D "$work/data" -U halvora --pwfile="$work/pwfile" \
  --auth=scram-sha-256 -E UTF8 --no-locale >"$work/initdb.log" 2>&1; then
  cat "$work/initdb.log" >&2
  exit 1
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A port found free can be taken before the server binds it; try a few.
started=
for _ in 1 2 3 4 5; do
  port=$(free_port)
  if "${run_as[@]}" "$pg_bin/pg_ctl" -D "$work/data" -l "$work/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$work -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start >/dev/null 2>&1; then
    started=1
    break
  fi
done
if [[ -z $started ]]; then
  echo "with_postgres: the server did not start" >&2
  cat "$work/server.log" >&2 || true
  exit 1
fi

cd "$orig_dir"
export HALVORA_TEST_PG_DSN="host=127.0.0.1 port=$port user=halvora password=$password dbname=postgres sslmode=disable connect_timeout=10"
export HALVORA_TEST_PG_DATA="$work/data"  # its postmaster.pid names the server process

# shellcheck source=tests/lib/run_checked.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/run_checked.sh"
run_checked with_postgres PostgreSQL "$@"
