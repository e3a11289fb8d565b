#!/usr/bin/env bash
# Runs every benchmark binary; each prints the ratios it measured within the same run.
set -euo pipefail
preset=${1:-default}
cd "$(dirname "$0")/.."
for b in build/"$preset"/bench/*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "${@:2}"
done
