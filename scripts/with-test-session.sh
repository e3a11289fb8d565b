#!/usr/bin/env bash
# Runs a command inside a private session: a temporary HOME, its own D-Bus session bus and a
# throw-away gnome-keyring that is already unlocked, with Qt drawing offscreen. Nothing touches
# the user's real keyring, settings or display. A nested call reuses the session it is in.
set -euo pipefail
if [ "${KAVRO_TEST_SESSION:-}" = "1" ]; then
  exec "$@"
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/kavro-session.XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/runtime"
chmod 700 "$home/runtime"

export HOME="$home"
export XDG_RUNTIME_DIR="$home/runtime"
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
export QT_QPA_PLATFORM=offscreen
export KAVRO_TEST_SESSION=1
unset DISPLAY WAYLAND_DISPLAY

# The keyring's password only protects a file in the temporary HOME that is deleted afterwards.
# The daemon's own output (its environment lines) is not needed: libsecret finds it on the bus.
dbus-run-session -- bash -c '
  printf "%s" "kavro-test-session" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' kavro-session "$@"
