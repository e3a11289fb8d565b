#!/usr/bin/env bash
# Runs every test through CTest, in parallel, inside a private test session (temporary HOME,
# D-Bus session bus, unlocked throw-away keyring, offscreen Qt).
#
# When something fails, the run ends with a short digest of the failed test cases: their names,
# the lines that say why, and any case that started and never ended (a crash or a hang). A long
# sharded entry's output is otherwise easy to lose in the middle of a long log.
set -euo pipefail
preset=${1:-default}
cd "$(dirname "$0")/.."
status=0
scripts/with-test-session.sh ctest --preset "$preset" -j "$(nproc)" || status=$?
log="build/$preset/Testing/Temporary/LastTest.log"
if [ "$status" -ne 0 ] && [ -f "$log" ]; then
  echo
  echo "==== what failed (from $log) ===="
  awk '
    /^[0-9]+\/[0-9]+ Test: / { entry = $3; running = ""; context = 0; next }
    /^<end of output>$/ {
      if (running != "") print entry ": never ended: " running
      running = ""; context = 0; next
    }
    /^\[ RUN      \] / { running = $4; next }
    /^\[       OK \] |^\[  SKIPPED \] / { running = ""; next }
    /^\[  FAILED  \] [^ ]+ \(/ { print entry ": FAILED " $4; running = ""; context = 0; next }
    /: Failure$/ { print entry ":   " $0; context = 8; next }
    context > 0 { print entry ":   " $0; context-- }
  ' "$log" | head -n 200
fi
exit "$status"
