#!/usr/bin/env bash
# Runs the real binary offscreen with --exit-when-settled on a fresh application-support root that
# the seeding program prepares, and checks its report and that no QML warning came before it:
#   settled-run.sh SEEDER KAVRO installed|accepted|empty REGEX [linked]
# "accepted" points the model bucket at a closed port on loopback, so the download fails; "empty"
# leaves the root empty and configures no model address at all, as on a first run. "linked"
# reaches the root through a symbolic link, and its models folder too, as users who move them to
# another disk do.
set -uo pipefail
seeder=$1 kavro=$2 state=$3 pattern=$4 linked=${5:-}
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
root=$top/root
mkdir "$root"
[[ $state == empty ]] || "$seeder" "$root" "$state" || exit 1
support=$root
if [[ $linked == linked ]]; then
    mkdir -p "$top/other-disk"
    if [[ -d $root/sd-models ]]; then mv "$root/sd-models" "$top/other-disk/sd-models"; else mkdir "$top/other-disk/sd-models"; fi
    ln -s "$top/other-disk/sd-models" "$root/sd-models"
    ln -s "$root" "$top/link"
    support=$top/link
fi
export KAVRO_APP_SUPPORT=$support QT_QPA_PLATFORM=offscreen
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
if [[ $linked == linked ]]; then
    # The app wrote through the links and left them links.
    [[ -L $top/link && -L $root/sd-models && -f $root/instance.lock ]] \
        || { echo "settled-run: the links were not used as folders" >&2; exit 1; }
fi
exit 0
