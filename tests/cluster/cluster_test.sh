#!/usr/bin/env bash
# Two instances behind nginx with sessions on Redis (deploy/cluster.sh): a login through nginx
# holds on both instances, preferences saved on one are seen on the other, a login survives
# the SIGKILL of the instance that made it, and the killed instance rejoins when started again.
# usage: cluster_test.sh SERVER
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export HALVORA_SERVER=$1
export HALVORA_CLUSTER_DIR
HALVORA_CLUSTER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/halvora-cluster-test.XXXXXX")
cluster=$repo/deploy/cluster.sh
jars=$(mktemp -d "${TMPDIR:-/tmp}/halvora-cluster-jars.XXXXXX")
trap '"$cluster" down >/dev/null 2>&1; rm -rf "$jars"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
ok() { echo "ok   $*"; }

rm -rf "$HALVORA_CLUSTER_DIR"
"$cluster" up -n 2 || { echo "the cluster did not start"; exit 1; }
# shellcheck disable=SC1091
source "$HALVORA_CLUSTER_DIR/cluster.env"
front=http://127.0.0.1:$NGINX_PORT
one=http://127.0.0.1:$INSTANCE_PORT_0
two=http://127.0.0.1:$INSTANCE_PORT_1

# status of GET $2 with cookie jar $1 (no redirects followed)
get() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 -b "$1" -c "$1" "$2"; }
login() {  # jar base
  curl -s -o /dev/null --max-time 10 -b "$1" -c "$1" "$2/login"
  curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --max-time 10 -b "$1" -c "$1" \
    -d "email=admin%40example.com&password=tulipfox" "$2/login"
}

# 1. A login through nginx, then 50 requests spread over both instances keep it.
jar=$jars/front
got=$(login "$jar" "$front")
[[ $got == "302 $front/welcome" ]] || fail "login through nginx answered: $got"
before=$(wc -l <"$HALVORA_CLUSTER_DIR/nginx/access.log")
kept=0
for _ in $(seq 50); do [[ $(get "$jar" "$front/admin") == 200 ]] && kept=$((kept + 1)); done
served_by=$(tail -n +"$((before + 1))" "$HALVORA_CLUSTER_DIR/nginx/access.log" | grep '"GET /admin ' |
  awk '{print $(NF-1)}' | sort -u | wc -l)
if ((kept == 50 && served_by == 2)); then
  ok "50 requests after a login through nginx: all logged in, served by both instances"
else
  fail "of 50 requests $kept were logged in, served by $served_by instances"
fi

# 2. Preferences saved on one instance are seen on the other.
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -b "$jar" -c "$jar" -d "theme=dark" "$one/preferences/theme")
page=$(curl -s --max-time 5 -b "$jar" -c "$jar" "$two/welcome")
if [[ $code == 2?? || $code == 302 ]] && grep -q 'data-theme="dark"' <<<"$page"; then
  ok "the theme saved on instance 0 shows on instance 1"
else
  fail "theme saved on instance 0 (status $code) not seen on instance 1"
fi

# 3. A login on instance 0, which is then killed: the user is still logged in on instance 1,
# and nginx keeps serving.
jar=$jars/direct
got=$(login "$jar" "$one")
[[ $got == "302 $one/welcome" ]] || fail "login on instance 0 answered: $got"
"$cluster" kill 0
code=$(get "$jar" "$two/admin")
[[ $code == 200 ]] && ok "after SIGKILL of instance 0 the login holds on instance 1" ||
  fail "after SIGKILL of instance 0, instance 1 answered $code"
served=0
for _ in $(seq 20); do [[ $(get "$jar" "$front/admin") == 200 ]] && served=$((served + 1)); done
((served == 20)) && ok "nginx serves every request with one instance dead" ||
  fail "with instance 0 dead nginx served $served of 20"

# 4. Started again, instance 0 rejoins: it knows the session, and nginx sends it requests
# again once the instance's time out of the rotation is over (bounded wait).
"$cluster" start 0 || fail "instance 0 did not start again"
code=$(get "$jar" "$one/admin")
[[ $code == 200 ]] && ok "the restarted instance 0 serves the login" ||
  fail "the restarted instance 0 answered $code"
rejoined=
for _ in $(seq 40); do
  before=$(wc -l <"$HALVORA_CLUSTER_DIR/nginx/access.log")
  for _ in 1 2 3 4; do get "$jar" "$front/admin" >/dev/null; done
  if tail -n +"$((before + 1))" "$HALVORA_CLUSTER_DIR/nginx/access.log" |
    grep -q "127.0.0.1:$INSTANCE_PORT_0 200\$"; then
    rejoined=1
    break
  fi
  sleep 0.25
done
[[ -n $rejoined ]] && ok "nginx routes to instance 0 again" || fail "nginx never routed to instance 0 again"

# 5. Redis away: the health check of a balancer (no cookie) still answers 200, a logged-in
# page gets 500 with the store's error; Redis back (saved on its way down), the login holds.
password=${REDIS_URL#redis://:}
password=${password%%@*}
REDISCLI_AUTH=$password redis-cli -p "$REDIS_PORT" SHUTDOWN SAVE >/dev/null 2>&1
for _ in $(seq 50); do kill -0 "$(cat "$HALVORA_CLUSTER_DIR/redis/redis.pid" 2>/dev/null)" 2>/dev/null || break; sleep 0.1; done
health=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$front/healthz")
body=$(curl -s --max-time 5 -b "$jar" "$one/admin")
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -b "$jar" "$one/admin")
if [[ $health == 200 && $code == 500 && $body == "get session: 127.0.0.1:$REDIS_PORT: "* ]]; then
  ok "Redis away: /healthz 200, a logged-in page 500 \"$body\""
else
  fail "Redis away: /healthz $health, logged-in page $code \"$body\""
fi
redis-server "$HALVORA_CLUSTER_DIR/redis/redis.conf"
back=
for _ in $(seq 40); do
  [[ $(get "$jar" "$one/admin") == 200 ]] && { back=1; break; }
  sleep 0.05
done
[[ -n $back ]] && ok "Redis back: the login holds again" || fail "Redis back: the login did not come back"

if ((failures > 0)); then
  echo "$failures failed"
  exit 1
fi
