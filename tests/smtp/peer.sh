#!/usr/bin/env bash
# Makes a throwaway CA and server certificate, starts the SMTP peers of peer.py on loopback,
# runs the given command with SSL_CERT_FILE pointing at that CA and SMTP_PEER_PORTS /
# SMTP_PEER_OUT describing the peers, then stops the peers. Exit status: the command's.
#   tests/smtp/peer.sh <command> [args...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/halvora-smtp.XXXXXX")
peer_pid=""

cleanup() {
  if [[ -n $peer_pid ]]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
  -subj "/CN=Halvora throwaway test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req "${ec[@]}" -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=localhost" \
  2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

mkdir "$work/out"
/usr/bin/python3 "$here/peer.py" --cert "$work/server.pem" --key "$work/server.key" \
  --out "$work/out" --ports "$work/ports" 2>"$work/peer.log" &
peer_pid=$!

# The peers write the ports file once every one of them listens.
for _ in $(seq 1 200); do
  [[ -f $work/ports ]] && break
  if ! kill -0 "$peer_pid" 2>/dev/null; then
    echo "smtp peer exited before listening" >&2
    cat "$work/peer.log" >&2
    exit 1
  fi
  sleep 0.05
done
[[ -f $work/ports ]] || { echo "smtp peer did not start" >&2; exit 1; }

set +e
SSL_CERT_FILE="$work/ca.pem" SMTP_PEER_PORTS="$work/ports" SMTP_PEER_OUT="$work/out" "$@"
status=$?
set -e
if ((status != 0)); then
  echo "--- smtp peer log ---" >&2
  cat "$work/peer.log" >&2
fi
exit "$status"
