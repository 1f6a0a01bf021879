#!/usr/bin/env bash
# No public header offers two names that differ only in letter case (see the .py beside it).
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/check_header_case.py .
