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
  exec "$2" --gtest_filter="SecretServiceDriver.*"
' sh "$home" "$binary"
