#!/usr/bin/env bash
# Quits the real binary with SIGTERM while it works with real (tiny) models, and checks that it
# ends by the orderly way out: status 0, no "leaving without it" (the bound's last guard), no
# fatal error, and nothing left on disk for the next start to clean. How long the end took is
# reported, not judged: on a loaded machine it says nothing about the quit.
#   quit-mid-work.sh SEEDER KAVRO generation|upscale|unpack
# generation: a run of very many steps is under way; upscale: the automatic upscale of a finished
# run is; unpack: a large archive from a server on loopback is being unpacked.
set -uo pipefail
seeder=$1 kavro=$2 work=$3
root=$(mktemp -d)
server_pid=
kavro_pid=
cleanup() {
    [[ -n $kavro_pid ]] && kill -KILL "$kavro_pid" 2>/dev/null
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
    rm -rf "$root"
}
trap cleanup EXIT

export KAVRO_APP_SUPPORT=$root/app QT_QPA_PLATFORM=offscreen
unset KAVRO_MODEL_BASE
case $work in
    generation) "$seeder" "$root/app" generating || exit 1; started='^Generating… with previews' ;;
    upscale) "$seeder" "$root/app" upscaling || exit 1; started='^Got images in ' ;;
    unpack)
        "$seeder" "$root/app" accepted || exit 1
        python3 -u "$(dirname "$0")/zip-server.py" >"$root/server.log" &
        server_pid=$!
        while [[ ! -s $root/server.log ]]; do
            kill -0 "$server_pid" 2>/dev/null || { echo "quit-mid-work: the server did not start" >&2; exit 1; }
            sleep 0.05
        done
        export KAVRO_MODEL_BASE=http://127.0.0.1:$(head -n1 "$root/server.log")/models/
        started='^Temporary file deleted successfully'
        ;;
    *) echo "quit-mid-work: unknown work: $work" >&2; exit 2 ;;
esac

"$kavro" --exit-when-settled=600 --generate-when-settled >"$root/kavro.log" 2>&1 &
kavro_pid=$!
while ! grep -q "$started" "$root/kavro.log"; do
    kill -0 "$kavro_pid" 2>/dev/null || { cat "$root/kavro.log"; echo "quit-mid-work: kavro ended before the $work" >&2; exit 1; }
    sleep 0.02
done

kill -TERM "$kavro_pid"
quit_at=$(date +%s%N)
wait "$kavro_pid"
status=$?
ended_at=$(date +%s%N)
kavro_pid=
elapsed_ms=$(( (ended_at - quit_at) / 1000000 ))
cat "$root/kavro.log"
echo "quit-mid-work: $work: the process ended ${elapsed_ms} ms after SIGTERM"
if grep -q 'leaving without it' "$root/kavro.log"; then
    echo "quit-mid-work: the quit waited out its bound" >&2; exit 1
fi
if grep -q 'Fatal error' "$root/kavro.log"; then
    echo "quit-mid-work: a fatal error on the way out" >&2; exit 1
fi
if (( status != 0 )); then
    echo "quit-mid-work: exit status $status, expected 0" >&2; exit 1
fi
leftovers=$(find "$root/app" \( -name '.staging-*' -o -name '*.zip' -o -name '*.part' \) -print)
if [[ -n $leftovers ]]; then
    printf '%s\n' "$leftovers"
    echo "quit-mid-work: left behind for the next start to clean" >&2; exit 1
fi
exit 0
