#!/bin/sh
# Runs the keyring driver of the persistence tests inside a session bus of its
# own with a Secret Service (gnome-keyring) whose login keyring is unlocked.
#
#   secret_service_test.sh <quorel-store-persistence-tests binary>
set -eu
binary="$1"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
exec dbus-run-session -- sh -c '
  export HOME="$1" XDG_DATA_HOME="$1/data" XDG_RUNTIME_DIR="$1"
  printf %s quorel-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon takes the Secret Service name after it returns; a client that
  # asks first has the bus start another one, outside this home and locked.
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then
      echo "gnome-keyring-daemon did not take org.freedesktop.secrets" >&2
      exit 1
    fi
    sleep 0.1
  done
  exec "$2" --gtest_filter="SecretServiceDriver.*"
' sh "$home" "$binary"
