#!/usr/bin/env bash
# The digest `make test` prints after a failing run: from a CTest log with a passing entry, a
# failed case and a crashed one, it names the failed case with why, and the case that never ended,
# and nothing of the passing entry.
set -euo pipefail
digest=$1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cat > "$log" <<'LOG'
Start testing: Dec 17 04:56 UTC
----------------------------------------------------------
2/9 Testing: Quiet.1of2
2/9 Test: Quiet.1of2
Output:
----------------------------------------------------------
[ RUN      ] Calm.Passes
[       OK ] Calm.Passes (1 ms)
[ RUN      ] Calm.IsSkipped
[  SKIPPED ] Calm.IsSkipped (0 ms)
<end of output>
Test Passed.
40/9 Testing: Loud.2of2
40/9 Test: Loud.2of2
Output:
----------------------------------------------------------
[ RUN      ] Suite.Fine
[       OK ] Suite.Fine (1 ms)
[ RUN      ] Suite.Wrong
/src/x.cpp:12: Failure
Expected equality of these values:
  seen
    Which is: 1
[  FAILED  ] Suite.Wrong (3 ms)
[ RUN      ] Suite.Crashes
<end of output>
Test Failed.
LOG
expected='Loud.2of2:   /src/x.cpp:12: Failure
Loud.2of2:   Expected equality of these values:
Loud.2of2:     seen
Loud.2of2:       Which is: 1
Loud.2of2: FAILED Suite.Wrong
Loud.2of2: never ended: Suite.Crashes'
got=$("$digest" "$log")
if [ "$got" != "$expected" ]; then
  printf 'the digest said:\n%s\n\nexpected:\n%s\n' "$got" "$expected"
  exit 1
fi
