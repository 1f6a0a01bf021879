#!/usr/bin/env bash
# Installs what building, running and testing Halvora need on Debian 12. Idempotent: it asks
# apt only for packages that are missing, so a prepared machine passes through in a second.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config make clang-16 libclang-rt-16-dev
  # libraries
  libboost1.81-dev libboost-system1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libfmt-dev libutf8proc-dev libpugixml-dev libsqlite3-dev libpq-dev libssl-dev libcrypt-dev
  libhiredis-dev liburing-dev
  ca-certificates openssl tzdata
  # make lint (clang-tidy matching the fuzz preset's clang)
  clang-tidy-16
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  postgresql python3 python3-aiosmtpd wrk nginx-light procps curl
  # shared sessions of several instances (the Redis store's tests, deploy/)
  redis-server
  # browser tests (playwright-core drives this Chromium; it downloads no browser of its own)
  chromium fonts-dejavu-core
)
# Node.js for the browser tests, from Debian only when no node is on the machine yet.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "bootstrap: installing ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm packages of package-lock.json (browser-test drivers, vendored front-end sources),
# installed again only when node_modules is missing or was made from another lock file.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
lock_hash=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.bootstrap-lock-sha256
if [[ ! -f $stamp || $(cat "$stamp") != "$lock_hash" ]]; then
  echo "bootstrap: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_hash" >"$stamp"
fi
