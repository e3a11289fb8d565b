#!/usr/bin/env bash
# Runs every test through CTest, in parallel, inside a private test session (temporary HOME,
# D-Bus session bus, unlocked throw-away keyring, offscreen Qt).
# When something fails, the run ends with a digest of the failed test cases (scripts/failed-cases.sh).
set -euo pipefail
preset=${1:-default}
cd "$(dirname "$0")/.."
status=0
scripts/with-test-session.sh ctest --preset "$preset" -j "$(nproc)" || status=$?
log="build/$preset/Testing/Temporary/LastTest.log"
if [ "$status" -ne 0 ] && [ -f "$log" ]; then
  echo
  echo "==== what failed (from $log) ===="
  scripts/failed-cases.sh "$log" || true
fi
exit "$status"
