#!/usr/bin/env bash
# Runs a program and checks how it ended, for CTest entries that run the real binary:
#   expect-exit.sh zero|failure REGEX [--only-line] -- COMMAND...
# "failure" means an exit status other than 0; death by a signal never passes. The combined
# output must contain a line matching the extended REGEX; with --only-line it must be the only line.
set -uo pipefail
expected=$1 pattern=$2
shift 2
only_line=false
if [[ ${1:-} == --only-line ]]; then only_line=true; shift; fi
[[ ${1:-} == -- ]] && shift

output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if (( status > 128 )); then
    echo "expect-exit: ended by signal $((status - 128))" >&2; exit 1
fi
if [[ $expected == zero && $status -ne 0 ]] || [[ $expected == failure && $status -eq 0 ]]; then
    echo "expect-exit: exit status $status, expected $expected" >&2; exit 1
fi
if ! grep -qE -- "$pattern" <<<"$output"; then
    echo "expect-exit: no line matches: $pattern" >&2; exit 1
fi
if $only_line && [[ $(grep -c '' <<<"$output") -ne 1 ]]; then
    echo "expect-exit: expected exactly one line of output" >&2; exit 1
fi
exit 0
