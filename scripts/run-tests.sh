#!/usr/bin/env bash
# Runs every test through CTest, in parallel.
set -euo pipefail
preset=${1:-default}
cd "$(dirname "$0")/.."
ctest --preset "$preset" -j "$(nproc)"
