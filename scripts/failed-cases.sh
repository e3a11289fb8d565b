#!/usr/bin/env bash
# Prints a short digest of what failed in a CTest log (Testing/Temporary/LastTest.log): each failed
# test case with the lines that say why, and any case that started and never ended (a crash or a
# hang), each line led by its CTest entry. A long sharded entry's output is otherwise easy to lose
# in the middle of a long log.
set -euo pipefail
awk '
  function say(line) { print line; if (++said == 200) { print "(more left out)"; exit } }
  /^[0-9]+\/[0-9]+ Test: / { entry = $3; running = ""; context = 0; next }
  /^<end of output>$/ {
    if (running != "") say(entry ": never ended: " running)
    running = ""; context = 0; next
  }
  /^\[ RUN      \] / { running = $4; next }
  /^\[       OK \] |^\[  SKIPPED \] / { running = ""; next }
  /^\[  FAILED  \] [^ ]+ \(/ { say(entry ": FAILED " $4); running = ""; context = 0; next }
  /: Failure$/ { say(entry ":   " $0); context = 8; next }
  context > 0 { say(entry ":   " $0); context-- }
' "$1"
