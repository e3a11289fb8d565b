#!/usr/bin/env bash
# Runs every test through CTest, in parallel, inside a private test session (temporary HOME,
# D-Bus session bus, unlocked throw-away keyring, offscreen Qt).
set -euo pipefail
preset=${1:-default}
cd "$(dirname "$0")/.."
exec scripts/with-test-session.sh ctest --preset "$preset" -j "$(nproc)"
