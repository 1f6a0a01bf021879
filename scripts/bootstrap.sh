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
  ca-certificates openssl tzdata
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  postgresql python3 python3-aiosmtpd wrk nginx-light procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
