#!/bin/bash
# A headless GNOME desktop for the tests that record through the ScreenCast portal: mutter --headless (or the
# whole gnome-shell), PipeWire + WirePlumber, xdg-desktop-portal(-gnome) on a private session bus and a PulseAudio
# server with a 440 Hz sine microphone, all as the non-root user $WL_USER (the compositor and the portal refuse or
# misbehave as root), made here when missing. Run as root; WL_STATE: a folder of the caller's own.
# Usage: stack.sh start|stop|run CMD...|bg NAME CMD...|pid NAME
#   run runs CMD as the user in the session; bg starts a background client (stopped by stop, log in
#   $WL_STATE/log/NAME.log); pid prints a part's process id (mutter, pipewire, portal, its GNOME back-end
#   backend, or a bg client's NAME).
# WL_SIZE: the virtual monitor (1920x1080); WL_COMPOSITOR: mutter|gnome-shell (gnome-shell gives the portal its
#   window list); WL_NO_X11=1: no XWayland.
# The portal's prompt is answered through the accessibility bus by a11y.py (run /usr/bin/python3 a11y.py
#   share|cancel [SECS] [ROW NAME]).
set -u
WL_USER=${WL_USER:-wl5}
ST=${WL_STATE:?WL_STATE names the folder of the stack}
RUNDIR=$ST/run            # XDG_RUNTIME_DIR of the user
LOG=$ST/log
SIZE=${WL_SIZE:-1920x1080}
if ! id -u "$WL_USER" >/dev/null 2>&1; then
  useradd -m "$WL_USER" || { echo "cannot create the user $WL_USER (run as root)" >&2; exit 1; }
fi
uid=$(id -u "$WL_USER"); gid=$(id -g "$WL_USER"); home=$(getent passwd "$WL_USER" | cut -d: -f6)
as_user() { ${EXEC:-} setpriv --reuid="$uid" --regid="$gid" --init-groups env -i HOME="$home" USER="$WL_USER" LOGNAME="$WL_USER" \
  PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="$RUNDIR" XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland \
  WAYLAND_DISPLAY=wayland-0 GDK_BACKEND=wayland LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory \
  PULSE_SERVER="unix:$RUNDIR/pulse/native" ${DISP:+DISPLAY=$DISP XAUTHORITY=$(ls "$RUNDIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -1)} ${BUS:+DBUS_SESSION_BUS_ADDRESS=$BUS} "$@"; }
start_bg() { local name=$1; shift; ( EXEC=exec as_user "$@" ) >"$LOG/$name.log" 2>&1 & echo $! >"$ST/$name.pid"; }
wait_for() { local what=$1 n=0; shift; until "$@" 2>/dev/null; do n=$((n+1)); [ $n -gt 300 ] && { echo "no $what" >&2; return 1; }; sleep 0.1; done; }
stack_pids() { grep -lzxF "XDG_RUNTIME_DIR=$RUNDIR" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3; }
stop_stack() {
  for f in "$ST"/*.pid; do  # clients first, then the stack from its top down
    [ -f "$f" ] || continue
    p=$(basename "$f" .pid); case $p in mutter|sysbus|pulse|wireplumber|pipewire|dbus) ;; *) kill "$(cat "$f")" 2>/dev/null; rm -f "$f";; esac
  done
  for p in mutter sysbus pulse wireplumber pipewire dbus; do
    [ -f "$ST/$p.pid" ] && kill "$(cat "$ST/$p.pid")" 2>/dev/null; rm -f "$ST/$p.pid"
  done
  # What the stack started, the bus's services and the compositor's Xwayland included, by its runtime folder: a
  # shell stopped while it was still starting outlived its signal and kept its display and a core busy.
  local n=0 left
  while left=$(stack_pids) && [ -n "$left" ] && [ $n -lt 100 ]; do n=$((n+1)); sleep 0.1; done
  [ -n "$left" ] && kill -KILL $left 2>/dev/null
  return 0
}
# A start that fails stops what it had started: nothing else would (stop finds no running stack to end), and a
# compositor left behind holds its display and loads the machine for every later test.
start_failed() { [ -n "${1:-}" ] && cat "$1"; stop_stack; exit 1; }
case ${1:-} in
start)
  if [ -f "$ST/mutter.pid" ] && kill -0 "$(cat "$ST/mutter.pid")" 2>/dev/null; then echo "already running ($ST)" >&2; exit 1; fi
  rm -rf "$RUNDIR" "$ST"/*.pid   # stale sockets would hide the compositor's new ones
  mkdir -p "$RUNDIR" "$LOG"; chown "$uid:$gid" "$ST" "$RUNDIR" "$LOG"; chmod 700 "$RUNDIR"
  # XWayland puts its socket there as the user: a folder another X server made for root alone refuses it
  mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
  # the bus's log also holds the output of the services it starts (the portals)
  start_bg dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$RUNDIR/bus"
  wait_for dbus test -S "$RUNDIR/bus" || start_failed
  BUS="unix:path=$RUNDIR/bus"; echo "$BUS" >"$ST/bus"
  start_bg pipewire pipewire
  wait_for pipewire test -S "$RUNDIR/pipewire-0" || start_failed
  start_bg wireplumber wireplumber
  start_bg pulse pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    -L "module-null-sink sink_name=wl_sink" -L "module-sine-source source_name=wl_sine frequency=440" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$RUNDIR/pulse/native"
  if [ "${WL_COMPOSITOR:-mutter}" = gnome-shell ]; then  # the shell wants a system bus (logind); give it an empty one
    start_bg sysbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$RUNDIR/system_bus"
    wait_for sysbus test -S "$RUNDIR/system_bus" || start_failed
  fi
  start_bg mutter env ${WL_COMPOSITOR:+DBUS_SYSTEM_BUS_ADDRESS=unix:path=$RUNDIR/system_bus} ${WL_COMPOSITOR:-mutter} --headless --wayland ${WL_NO_X11:+--no-x11} --virtual-monitor "$SIZE"
  wait_for mutter test -S "$RUNDIR/wayland-0" || start_failed "$LOG/mutter.log"
  wait_for mutter-screencast as_user busctl --user status org.gnome.Mutter.ScreenCast >/dev/null || start_failed "$LOG/mutter.log"
  # XWayland's display: the program lists monitors through its RandR
  [ -z "${WL_NO_X11:-}" ] && wait_for xwayland grep -q 'Using public X11 display' "$LOG/mutter.log" &&
    sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$LOG/mutter.log" | head -1 >"$ST/display"
  # the portal starts on its first call; started here, its time does not count against a test's waits. Its
  # start (the portal, then its GNOME backend through the shell) took over D-Bus's 25 s on a loaded machine.
  BUS=$BUS as_user gdbus call --session --timeout 120 -d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop \
    -m org.freedesktop.DBus.Properties.Get org.freedesktop.portal.ScreenCast version >/dev/null || start_failed "$LOG/dbus.log"
  echo "stack up: bus $BUS, X display $(cat "$ST/display" 2>/dev/null), runtime $RUNDIR, logs $LOG"
  ;;
stop)
  stop_stack
  ;;
run)
  shift; BUS=$(cat "$ST/bus"); DISP=$(cat "$ST/display" 2>/dev/null); as_user "$@"
  ;;
bg)
  shift; name=$1; shift; BUS=$(cat "$ST/bus"); DISP=$(cat "$ST/display" 2>/dev/null); start_bg "$name" "$@"; echo "$name pid $(cat "$ST/$name.pid")"
  ;;
pid)
  if [ "$2" = portal ] || [ "$2" = backend ]; then
    name=org.freedesktop.portal.Desktop; [ "$2" = backend ] && name=org.freedesktop.impl.portal.desktop.gnome
    BUS=$(cat "$ST/bus") as_user gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
      -m org.freedesktop.DBus.GetConnectionUnixProcessID $name | sed -n 's/.*uint32 \([0-9]*\).*/\1/p'
  else
    cat "$ST/$2.pid"
  fi
  ;;
*) echo "usage: $0 start|stop|run CMD...|bg NAME CMD...|pid NAME" >&2; exit 2;;
esac
