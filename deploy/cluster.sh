#!/usr/bin/env bash
# Several Halvora instances on one machine: a throwaway PostgreSQL, a Redis for the sessions,
# N instances on loopback ports and nginx in front, all under one scratch folder and stopped
# by their pids. For trying things out, tests and benchmarks; not a production set-up
# (APP_ENV=develop: mail goes into one shared sink folder, every SQL statement is logged,
# into one file per instance; `prod` would need TLS at nginx for its Secure cookie and an
# SMTP peer).
#
#   deploy/cluster.sh up [-n N] [--memory] [--cpus K]   start (N instances, default 2)
#   deploy/cluster.sh down                               stop everything, remove the folder
#   deploy/cluster.sh status                             what runs, and where
#   deploy/cluster.sh kill I | start I                   SIGKILL / start again instance I
#   deploy/cluster.sh env                                the addresses, as shell assignments
#
# --memory keeps sessions in each instance (nginx then routes by the session cookie);
# --cpus K pins instance i to cores [i*K, i*K+K) and Redis to the next core.
# The folder is $HALVORA_CLUSTER_DIR, default build/cluster; the server is $HALVORA_SERVER,
# default build/server. Everything listens on 127.0.0.1 only.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${HALVORA_CLUSTER_DIR:-$repo/build/cluster}
server=${HALVORA_SERVER:-$repo/build/server}
pg_bin=${HALVORA_PG_BIN:-/usr/lib/postgresql/15/bin}
session_key=halvora_session

run_as=()
if [[ $(id -u) -eq 0 ]]; then run_as=(runuser -u postgres --); fi

die() { echo "cluster: $*" >&2; exit 1; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
alive() { [[ -f $1 ]] && kill -0 "$(cat "$1")" 2>/dev/null; }
# Waits (bounded) until 127.0.0.1:$1 answers GET $2 with 200.
wait_http() {
  local _
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null --max-time 1 "http://127.0.0.1:$1$2" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
load_state() {
  [[ -f $dir/cluster.env ]] || die "no cluster in $dir (deploy/cluster.sh up)"
  # shellcheck disable=SC1091
  source "$dir/cluster.env"
}

start_postgres() {
  mkdir -p "$dir/pg"
  local password
  password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$password" >"$dir/pg/pwfile"
  chmod 600 "$dir/pg/pwfile"
  if ((${#run_as[@]})); then chown -R postgres: "$dir/pg"; chmod 755 "$dir"; fi
  (cd "$dir/pg" && "${run_as[@]}" "$pg_bin/initdb" -D "$dir/pg/data" -U halvora \
    --pwfile="$dir/pg/pwfile" --auth=scram-sha-256 -E UTF8 --no-locale >"$dir/pg/initdb.log" 2>&1) ||
    die "initdb failed: $(cat "$dir/pg/initdb.log")"
  PG_PORT=$(free_port)
  (cd "$dir/pg" && "${run_as[@]}" "$pg_bin/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $PG_PORT -c unix_socket_directories=$dir/pg -c max_connections=200 -c fsync=off" \
    start >/dev/null) || die "PostgreSQL did not start: $(cat "$dir/pg/server.log")"
  PG_DSN="host=127.0.0.1 port=$PG_PORT user=halvora password=$password dbname=postgres sslmode=disable"
}

start_redis() {
  mkdir -p "$dir/redis"
  local password
  password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
  REDIS_PORT=$(free_port)
  # Sessions are the only keys and all carry a time to live: when memory runs short the ones
  # closest to their end go first (volatile-ttl). No persistence: a restart logs users out.
  cat >"$dir/redis/redis.conf" <<CONF
bind 127.0.0.1
port $REDIS_PORT
requirepass $password
daemonize yes
pidfile $dir/redis/redis.pid
logfile $dir/redis/redis.log
dir $dir/redis
save ""
appendonly no
maxmemory 256mb
maxmemory-policy volatile-ttl
CONF
  local pin=()
  if [[ -n $cpus ]]; then pin=(taskset -c "$((instances * cpus))"); fi
  "${pin[@]}" redis-server "$dir/redis/redis.conf" || die "redis-server did not start"
  local _
  for _ in $(seq 100); do
    grep -q "Ready to accept connections" "$dir/redis/redis.log" 2>/dev/null && break
    sleep 0.05
  done
  REDIS_URL="redis://:$password@127.0.0.1:$REDIS_PORT/0"
}

# Instance $1 (0-based) on its port, in its own folder (its SQL log in instance.log).
start_instance() {
  local i=$1 port_var="INSTANCE_PORT_$1"
  local port=${!port_var}
  local idir="$dir/instance-$i"
  mkdir -p "$idir"
  [[ -e $idir/web ]] || ln -s "$repo/web" "$idir/web"
  local pin=()
  if [[ -n ${CPUS:-} ]]; then pin=(taskset -c "$((i * CPUS))-$((i * CPUS + CPUS - 1))"); fi
  (cd "$idir" && exec env -i PATH="$PATH" APP_ENV=develop APP_PORT="$port" \
    APP_BASE_URL="http://127.0.0.1:$NGINX_PORT" CORS_ORIGINS="http://127.0.0.1:$NGINX_PORT" \
    DB_DRIVER=postgres DB_POSTGRES_DSN="$PG_DSN" SESSION_KEY="$session_key" \
    SESSION_STORE="$SESSION_STORE" REDIS_URL="$REDIS_URL" EMAIL_SINK_DIR="$dir/mail" \
    SEED_ENABLED=true "${pin[@]}" "$server" >>"$idir/instance.log" 2>>"$idir/stderr.log") &
  echo $! >"$idir/pid"
  wait_http "$port" /healthz || die "instance $i did not start: $(tail -3 "$idir/stderr.log")"
}

start_nginx() {
  mkdir -p "$dir/nginx"
  local upstreams="" i port_var
  for ((i = 0; i < INSTANCES; i++)); do
    port_var="INSTANCE_PORT_$i"
    upstreams+="server 127.0.0.1:${!port_var} max_fails=1 fail_timeout=5s; "
  done
  local balance="# round-robin"
  if [[ $SESSION_STORE == memory ]]; then balance="hash \$cookie_$session_key consistent;"; fi
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@UPSTREAMS@|$upstreams|" \
    -e "s|@BALANCE@|$balance|" "$repo/deploy/nginx.conf.in" >"$dir/nginx/nginx.conf"
  nginx -e "$dir/nginx/error.log" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" &
  echo $! >"$dir/nginx/pid"
  wait_http "$NGINX_PORT" /healthz || die "nginx did not start: $(cat "$dir/nginx/error.log")"
}

up() {
  instances=2 store=redis cpus=
  while (($#)); do
    case $1 in
      -n) instances=$2; shift 2 ;;
      --memory) store=memory; shift ;;
      --cpus) cpus=$2; shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  [[ -x $server ]] || die "no server at $server (make build, or set HALVORA_SERVER)"
  [[ ! -f $dir/cluster.env ]] || die "a cluster runs in $dir already (deploy/cluster.sh down)"
  rm -rf "$dir"
  mkdir -p "$dir/mail"
  chmod 755 "$dir"
  start_postgres
  REDIS_URL=redis://127.0.0.1:1/0
  if [[ $store == redis ]]; then start_redis; fi
  NGINX_PORT=$(free_port)
  {
    echo "INSTANCES=$instances"
    echo "SESSION_STORE=$store"
    echo "CPUS=$cpus"
    echo "PG_PORT=$PG_PORT"
    printf 'PG_DSN=%q\n' "$PG_DSN"
    printf 'REDIS_URL=%q\n' "$REDIS_URL"
    echo "REDIS_PORT=${REDIS_PORT:-}"
    echo "NGINX_PORT=$NGINX_PORT"
    for ((i = 0; i < instances; i++)); do echo "INSTANCE_PORT_$i=$(free_port)"; done
  } >"$dir/cluster.env"
  load_state
  # Started together: the start-up lock lets one migrate and seed while the others wait.
  local i
  for ((i = 0; i < INSTANCES; i++)); do start_instance "$i" & done
  wait
  for ((i = 0; i < INSTANCES; i++)); do alive "$dir/instance-$i/pid" || die "instance $i is not running"; done
  start_nginx
  status
}

down() {
  [[ -d $dir ]] || return 0
  if [[ -f $dir/nginx/pid ]]; then kill "$(cat "$dir/nginx/pid")" 2>/dev/null || true; fi
  local f
  for f in "$dir"/instance-*/pid; do
    [[ -f $f ]] && kill -9 "$(cat "$f")" 2>/dev/null || true
  done
  if [[ -f $dir/redis/redis.pid ]]; then kill "$(cat "$dir/redis/redis.pid")" 2>/dev/null || true; fi
  if [[ -f $dir/pg/data/postmaster.pid ]]; then
    (cd "$dir/pg" && "${run_as[@]}" "$pg_bin/pg_ctl" -D "$dir/pg/data" -m immediate -w stop >/dev/null 2>&1) || true
  fi
  # Wait (bounded) for the processes we signalled before removing their folder.
  local _ pidfile
  for pidfile in "$dir/nginx/pid" "$dir"/instance-*/pid "$dir/redis/redis.pid"; do
    for _ in $(seq 50); do alive "$pidfile" || break; sleep 0.1; done
  done
  rm -rf "$dir"
}

status() {
  load_state
  local i state
  printf 'folder     %s\n' "$dir"
  printf 'nginx      http://127.0.0.1:%s  %s\n' "$NGINX_PORT" "$(alive "$dir/nginx/pid" && echo running || echo stopped)"
  for ((i = 0; i < INSTANCES; i++)); do
    local port_var="INSTANCE_PORT_$i"
    state=$(alive "$dir/instance-$i/pid" && echo "running, pid $(cat "$dir/instance-$i/pid")" || echo stopped)
    printf 'instance %s 127.0.0.1:%s  %s  (sessions: %s, SQL log: %s)\n' "$i" "${!port_var}" "$state" \
      "$SESSION_STORE" "$dir/instance-$i/instance.log"
  done
  if [[ $SESSION_STORE == redis ]]; then
    printf 'redis      127.0.0.1:%s  %s\n' "$REDIS_PORT" "$(alive "$dir/redis/redis.pid" && echo running || echo stopped)"
  fi
  printf 'postgres   127.0.0.1:%s  %s\n' "$PG_PORT" "$([[ -f $dir/pg/data/postmaster.pid ]] && echo running || echo stopped)"
  printf 'mail sink  %s\n' "$dir/mail"
}

case ${1:-} in
  up) shift; up "$@" ;;
  down) down ;;
  status) status ;;
  env) load_state; cat "$dir/cluster.env" ;;
  kill)
    load_state
    [[ -n ${2:-} ]] || die "kill: which instance?"
    kill -9 "$(cat "$dir/instance-$2/pid")"
    for _ in $(seq 50); do alive "$dir/instance-$2/pid" || break; sleep 0.05; done
    ;;
  start)
    load_state
    [[ -n ${2:-} ]] || die "start: which instance?"
    alive "$dir/instance-$2/pid" && die "instance $2 runs already"
    start_instance "$2"
    ;;
  *) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
