#!/usr/bin/env bash
# Starts the real binary on a support folder that another process holds: it must say so in one
# line, end with a failure status and leave the folder as it was (a download in progress and the
# settings included).
#   second-instance.sh KAVRO
set -uo pipefail
kavro=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# Leftovers a first start would clean away: a partial download and an unpacking folder.
mkdir -p "$root/sd-models/.staging-Model_original_compiled-1234/inside"
printf 'half a download' > "$root/sd-models/Model_original_compiled.zip.00c0ffee00c0ffee.part"
printf '{"model": "chosen"}' > "$root/UserDefaults.json"
touch "$root/instance.lock"
snapshot() { (cd "$root" && find . -printf '%p %y %s %T@\n' | sort && cat UserDefaults.json sd-models/*.part); }
before=$(snapshot)

export KAVRO_APP_SUPPORT=$root QT_QPA_PLATFORM=offscreen
# The holder keeps its lock while the second start runs; its descriptor is not inherited.
python3 -c 'import fcntl, subprocess, sys
held = open(sys.argv[1], "a")
fcntl.flock(held, fcntl.LOCK_EX)
sys.exit(subprocess.call(sys.argv[2:]))' "$root/instance.lock" \
    "$(dirname "$0")/expect-exit.sh" failure \
    "^kavro: Kavro is already running with the folder .*; this start ends here$" --only-line -- "$kavro" \
    || exit 1

if [[ $(snapshot) != "$before" ]]; then
    echo "second-instance: the folder changed" >&2
    diff <(echo "$before") <(snapshot) >&2
    exit 1
fi
