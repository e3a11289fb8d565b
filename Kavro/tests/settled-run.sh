#!/usr/bin/env bash
# Runs the real binary offscreen with --exit-when-settled on a fresh application-support root that
# the seeding program prepares, and checks its report and that no QML warning came before it:
#   settled-run.sh SEEDER KAVRO installed|accepted|empty REGEX
# "accepted" points the model bucket at a closed port on loopback, so the download fails; "empty"
# leaves the root empty and configures no model address at all, as on a first run.
set -uo pipefail
seeder=$1 kavro=$2 state=$3 pattern=$4
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
[[ $state == empty ]] || "$seeder" "$root" "$state" || exit 1
export KAVRO_APP_SUPPORT=$root QT_QPA_PLATFORM=offscreen
unset KAVRO_MODEL_BASE
[[ $state == accepted ]] && export KAVRO_MODEL_BASE=http://127.0.0.1:9/models/
output=$("$(dirname "$0")/expect-exit.sh" zero "$pattern" -- "$kavro" --exit-when-settled=60 2>&1)
status=$?
printf '%s\n' "$output"
(( status == 0 )) || exit "$status"
# The screens on the way log no QML warning (they name the file and line).
if grep -qE '\.qml:[0-9]+|Binding loop' <<<"$output"; then
    echo "settled-run: QML warnings on the way" >&2; exit 1
fi
exit 0
