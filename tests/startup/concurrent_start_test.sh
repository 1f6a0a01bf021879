#!/usr/bin/env bash
# Several instances started at the same moment on one empty database: every one of them
# starts, and the schema and the seed are exactly what one instance alone leaves.
# usage: concurrent_start_test.sh SERVER sqlite|postgres [ROUNDS] [INSTANCES]
# (postgres: inside tests/pg/with_postgres.sh --any, which hands over HALVORA_TEST_PG_DSN).
set -uo pipefail
server=$1
backend=$2
rounds=${3:-10}
instances=${4:-4}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/halvora-concurrent.XXXXXX")
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The database settings of round $1 (into db_env), and a dump of what it holds afterwards.
set_db_env() {
  if [[ $backend == sqlite ]]; then
    db_env=(DB_DRIVER=sqlite "DB_SQLITE_PATH=$work/db-$1/app.sqlite3")
  else
    db_env=(DB_DRIVER=postgres "DB_POSTGRES_DSN=${HALVORA_TEST_PG_DSN/dbname=postgres/dbname=round_$1}")
  fi
}
create_db() {
  if [[ $backend == postgres ]]; then
    psql "$HALVORA_TEST_PG_DSN" -qAt -c "CREATE DATABASE round_$1" >/dev/null || return 1
  fi
}
dump_db() {
  if [[ $backend == sqlite ]]; then
    sqlite3 "$work/db-$1/app.sqlite3" \
      "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name;" \
      "SELECT email, name, role, email_verified FROM users ORDER BY email;" \
      "SELECT u.email, p.lang, p.dark FROM user_properties p JOIN users u ON u.id = p.user_id ORDER BY u.email;"
  else
    local dsn=${HALVORA_TEST_PG_DSN/dbname=postgres/dbname=round_$1}
    psql "$dsn" -qAt -c "SELECT table_name, column_name, data_type, is_nullable, column_default FROM information_schema.columns WHERE table_schema = 'public' ORDER BY 1, 2" \
      -c "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY 1" \
      -c "SELECT conname, contype FROM pg_constraint WHERE connamespace = 'public'::regnamespace ORDER BY 1" \
      -c "SELECT email, name, role, email_verified FROM users ORDER BY email" \
      -c "SELECT u.email, p.lang, p.dark FROM user_properties p JOIN users u ON u.id = p.user_id ORDER BY u.email"
  fi
}

# Starts $2 instances on round $1's database at once; 0 when all of them listen.
start_round() {
  local round=$1 count=$2 i
  local ports=()
  create_db "$round" || return 1
  set_db_env "$round"
  for ((i = 0; i < count; i++)); do ports+=("$(free_port)"); done
  for ((i = 0; i < count; i++)); do
    local dir="$work/run-$round-$i"
    mkdir -p "$dir"
    ln -s "$root/web" "$dir/web"
    (cd "$dir" && exec env -i PATH="$PATH" "${db_env[@]}" APP_PORT="${ports[i]}" \
      SEED_ENABLED=true APP_ENV=develop EMAIL_SINK_DIR="$dir/mail" "$server" \
      >"$dir/stdout" 2>"$dir/stderr") &
    pids+=($!)
  done
  local ok=0
  for ((i = 0; i < count; i++)); do
    local up=
    for _ in $(seq 200); do
      if curl -fsS -o /dev/null "http://127.0.0.1:${ports[i]}/healthz" 2>/dev/null; then up=1; break; fi
      kill -0 "${pids[i]}" 2>/dev/null || break
      sleep 0.05
    done
    if [[ -z $up ]]; then
      echo "round $round: instance $i did not start: $(cat "$work/run-$round-$i/stderr")"
      ok=1
    fi
  done
  stop_all
  return $ok
}

failures=0
# One instance alone: the reference.
start_round 0 1 || failures=$((failures + 1))
want=$(dump_db 0)
if [[ -z $want ]]; then
  echo "the reference run left nothing"
  exit 1
fi
for ((r = 1; r <= rounds; r++)); do
  if ! start_round "$r" "$instances"; then
    failures=$((failures + 1))
    continue
  fi
  got=$(dump_db "$r")
  if [[ $got != "$want" ]]; then
    echo "round $r: the database differs from one instance's:"
    diff <(echo "$want") <(echo "$got") | head -20
    failures=$((failures + 1))
  fi
done
if ((failures > 0)); then
  echo "$backend: $failures of $rounds rounds failed"
  exit 1
fi
echo "$backend: $rounds rounds of $instances instances started together: all started, schema and seed as with one"
