#!/usr/bin/env bash
# Quits the real binary while a model download from a server that trickles bytes is running, and
# checks that it ends by the orderly way out (no "leaving without it", the bound's last guard),
# with the expected status, without a fatal error and without a partial download left behind (a
# process that never ends meets the test's own limit):
#   quit-run.sh SEEDER KAVRO timeout|SIGTERM|SIGINT
# "timeout" lets --exit-when-settled=4 run out (status 1); a signal is sent once the download has
# reached the server (status 0).
set -uo pipefail
seeder=$1 kavro=$2 how=$3
root=$(mktemp -d)
server_pid=
kavro_pid=
cleanup() {
    [[ -n $kavro_pid ]] && kill -KILL "$kavro_pid" 2>/dev/null
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
    rm -rf "$root"
}
trap cleanup EXIT

"$seeder" "$root/app" accepted || exit 1
python3 -u "$(dirname "$0")/trickle-server.py" >"$root/server.log" &
server_pid=$!
while [[ ! -s $root/server.log ]]; do
    kill -0 "$server_pid" 2>/dev/null || { echo "quit-run: the trickling server did not start" >&2; exit 1; }
    sleep 0.1
done
port=$(head -n1 "$root/server.log")

export KAVRO_APP_SUPPORT=$root/app QT_QPA_PLATFORM=offscreen
export KAVRO_MODEL_BASE=http://127.0.0.1:$port/models/
settle=4
[[ $how != timeout ]] && settle=600
# Without job control a script starts its background commands with SIGINT ignored, and kavro
# keeps ignoring what it was started ignoring, as a background job should; started as a job of
# its own, it gets SIGINT as a user's Ctrl-C would send it.
set -m
"$kavro" --exit-when-settled=$settle >"$root/kavro.log" 2>&1 &
kavro_pid=$!

# The download is running once the server has seen its request.
while ! grep -qx 'GET' "$root/server.log"; do
    kill -0 "$kavro_pid" 2>/dev/null || { cat "$root/kavro.log"; echo "quit-run: kavro ended before its download began" >&2; exit 1; }
    sleep 0.1
done

expected=0
case $how in
    timeout) expected=1 ;;
    SIGTERM|SIGINT) kill -s "${how#SIG}" "$kavro_pid" ;;
    *) echo "quit-run: unknown way to quit: $how" >&2; exit 2 ;;
esac
wait "$kavro_pid"
status=$?
kavro_pid=
cat "$root/kavro.log"
if grep -q 'leaving without it' "$root/kavro.log"; then
    echo "quit-run: the quit waited out its bound ($how)" >&2; exit 1
fi
if grep -q 'Fatal error' "$root/kavro.log"; then
    echo "quit-run: a fatal error on the way out" >&2; exit 1
fi
if (( status != expected )); then
    echo "quit-run: exit status $status, expected $expected ($how)" >&2; exit 1
fi
if compgen -G "$root/app/sd-models/*.part" >/dev/null; then
    echo "quit-run: a partial download was left behind" >&2; exit 1
fi
exit 0
