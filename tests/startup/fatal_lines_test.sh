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

if ((failures > 0)); then
  echo "$failures failed"
  exit 1
fi
