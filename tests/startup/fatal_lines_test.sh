#!/usr/bin/env bash
# Starts the real server binary with broken settings and checks the one fatal line on
# standard error and the exit status.
set -uo pipefail
server=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect NAME DOTENV_TEXT EXPECTED_MESSAGE [VAR=VALUE ...]
expect() {
  local name=$1 dotenv=$2 want=$3
  shift 3
  local dir="$work/$name"
  mkdir -p "$dir"
  [[ -n $dotenv ]] && printf '%b' "$dotenv" >"$dir/.env"
  local out err status
  out=$(cd "$dir" && env -i PATH="$PATH" "$@" timeout 20 "$server" 2>"$dir/stderr" </dev/null)
  status=$?
  err=$(cat "$dir/stderr")
  local ts='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
  if [[ $status -ne 1 ]]; then
    echo "FAIL $name: exit status $status, want 1"; failures=$((failures + 1)); return
  fi
  if [[ $(printf '%s\n' "$err" | wc -l) -ne 1 ]] || ! [[ $err =~ ^$ts\ (.*)$ ]] ||
     [[ ${BASH_REMATCH[1]} != "$want" ]]; then
    echo "FAIL $name: stderr was: $err"; echo "     want: <time> $want"
    failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

expect bad-env "" "config load failed: APP_ENV must be one of [develop,prod]" APP_ENV=Prod
expect bad-driver "" "config load failed: DB_DRIVER must be one of [sqlite,postgres]" DB_DRIVER=SQLite
expect bad-smtp-port "" "config load failed: SMTP_PORT must be > 0" SMTP_PORT=0
# A database file that SQLite cannot use stops start-up, not the first write.
head -c 4096 /dev/urandom >"$work/not-a-database"
expect sqlite-not-a-database "" "app init failed: open db: file is not a database" \
  DB_SQLITE_PATH="$work/not-a-database"
: >"$work/read-only.sqlite3"
expect sqlite-read-only "" "app init failed: open db: attempt to write a readonly database" \
  DB_SQLITE_PATH="file:$work/read-only.sqlite3?mode=ro"
expect dotenv-bareword 'APP_NAME=x\nBAREWORD\n' \
  'config load failed: load .env: unexpected character "\n" in variable name near "BAREWORD\n"'
expect dotenv-unterminated 'A="never closed\n' \
  'config load failed: load .env: unterminated quoted value "never closed'
expect dotenv-sets-bad-value 'APP_ENV=production\n' \
  "config load failed: APP_ENV must be one of [develop,prod]"

# An address that a throwaway listener held and then released: nothing listens there.
closed_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# libpq's message holds "\n\t": the fatal line folds it.
expect pg-refused "" \
  "app init failed: open db: connection to server at \"127.0.0.1\", port $closed_port failed: Connection refused Is the server running on that host and accepting TCP/IP connections?" \
  DB_DRIVER=postgres DB_POSTGRES_DSN="host=127.0.0.1 port=$closed_port password=hunter2secret"

# A server that accepts the connection and never answers: the connect timeout ends start-up.
silent_ports="$work/silent.port"
/usr/bin/python3 - "$silent_ports" <<'PY' &
import socket, sys, time, os
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
s.settimeout(1)
held = []
deadline = time.time() + 60  # bounded: gone after a minute whatever happens
while time.time() < deadline:
    try:
        held.append(s.accept()[0])
    except socket.timeout:
        pass
PY
silent_pid=$!
for _ in $(seq 1 100); do [[ -f $silent_ports ]] && break; sleep 0.05; done
silent_port=$(cat "$silent_ports")
expect pg-silent "" \
  "app init failed: open db: connection to server at \"127.0.0.1\", port $silent_port failed: timeout expired" \
  DB_DRIVER=postgres DB_POSTGRES_DSN="postgresql://app:hunter2secret@127.0.0.1:$silent_port/app?connect_timeout=2"
kill "$silent_pid" 2>/dev/null; wait "$silent_pid" 2>/dev/null

# Malformed connection strings are never echoed with their password.
expect pg-malformed-uri "" \
  'app init failed: open db: end of string reached when looking for matching "]" in IPv6 host address in URI: "postgres://app:xxxxx@[::1/app"' \
  DB_DRIVER=postgres DB_POSTGRES_DSN="postgres://app:hunter2secret@[::1/app"
expect pg-malformed-keywords "" \
  'app init failed: open db: missing "=" after "xxxxx" in connection info string' \
  DB_DRIVER=postgres DB_POSTGRES_DSN="host=127.0.0.1 password=hunter2 secret"

# Redis sessions: the settings, then a server that cannot be reached (the password never
# shows; the address may).
expect bad-session-store "" "config load failed: SESSION_STORE must be one of [memory,redis]" \
  SESSION_STORE=Redis
expect rediss-url "" "config load failed: REDIS_URL must be a redis:// URL" \
  SESSION_STORE=redis REDIS_URL="rediss://:hunter2secret@127.0.0.1:6379"
expect redis-refused "" \
  "app init failed: connect redis: 127.0.0.1:$closed_port: Connection refused" \
  SESSION_STORE=redis REDIS_URL="redis://app:hunter2secret@127.0.0.1:$closed_port/0"

# A syntax error shows its own line only, not the settings below it.
expect dotenv-bareword-midfile 'APP_NAME=x\nBAREWORD\nSMTP_PASSWORD=hunter2secret\n' \
  'config load failed: load .env: unexpected character "\n" in variable name near "BAREWORD\n"'

if ((failures > 0)); then
  echo "$failures failed"
  exit 1
fi
