#!/usr/bin/env bash
# A headless GNOME-like Wayland desktop for tests: its own D-Bus session,
# PipeWire and WirePlumber, headless mutter with one virtual monitor and
# Xwayland (which mutter starts at once here, before any X client), the
# real xdg-desktop-portal with its GNOME backend.
#
#   rig.sh start [WxH]   start one (default 1280x720); prints its directory
#   rig.sh run CMD...    run CMD inside it, as its user, in its directory;
#                        CMD's exit status
#   rig.sh kill COMMAND  end the rig's processes of that name
#   rig.sh stage FILE    copy FILE (a program of the build tree) into the
#                        rig's kit/, where its user can run it; prints its path
#   rig.sh logs          the last lines of each of its logs
#   rig.sh stop          stop everything it started and remove its directory
#
# The rig's directory is $YVO_RIG (start makes a fresh one when unset). It
# holds $YVO_RIG/env, the session's environment as KEY=VALUE lines, written
# once the portal answers, and the logs. Mutter does not run as root: under
# root the desktop runs as the user yvo-wl (created when missing). Several
# rigs can run at once, each in its own directory.
# YVO_RIG_X11=0 starts mutter without Xwayland (no DISPLAY in the session).
# YVO_RIG_DESKTOP=plasma starts KDE Plasma's instead: kwin_wayland --virtual
# (no Xwayland) and the portal with its KDE backend, whose dialogs are on the
# accessibility bus for a hand (kde_hand.py). KWin casts the screen only with
# OpenGL, which its virtual backend has only on a GPU's render node: without
# one, input works through the portal and the screen does not.
set -euo pipefail

self=$(readlink -f "$0")
rig_user=yvo-wl
start_timeout_s=30

die() { echo "rig: $*" >&2; exit 1; }

is_root() { [ "$(id -u)" -eq 0 ]; }

# as_rig_user CMD...: runs CMD as the desktop's user. setpriv execs CMD
# itself: no process of root's stays in between to hold signals or status.
as_rig_user() {
  if is_root; then
    setpriv --reuid="$rig_user" --regid="$rig_user" --init-groups \
      env USER="$rig_user" LOGNAME="$rig_user" "$@"
  else
    "$@"
  fi
}

rig_dir() {
  [ -n "${YVO_RIG:-}" ] || die "YVO_RIG is not set"
  [ -d "$YVO_RIG" ] || die "no rig at $YVO_RIG"
  printf '%s\n' "$YVO_RIG"
}

# The processes of a rig: every one in the session its launcher leads.
# Killing by session id catches what D-Bus activation and mutter spawned,
# and nothing of another rig.
rig_pids() {
  local sid
  sid=$(cat "$1/sid" 2>/dev/null) || return 0
  ps -e -o pid=,sid=,stat=,comm= |
    awk -v sid="$sid" -v only="${2:-}" '$2 == sid && $3 !~ /^Z/ && (only == "" || $4 == only) { print $1 }'
}

# term_and_wait GRACE_S RIG [COMMAND]: TERM the rig's processes (those
# named COMMAND only, when given), KILL what is left after GRACE_S seconds.
term_and_wait() {
  local grace_s=$1 pids=()
  shift
  mapfile -t pids < <(rig_pids "$@")
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for _ in $(seq $((grace_s * 10))); do
    mapfile -t pids < <(rig_pids "$@")
    [ ${#pids[@]} -gt 0 ] || return 0
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

# Xwayland's socket and lock of a display (mutter takes N and N+1), once
# their server is gone: a mutter that had to be killed leaves them behind.
remove_stale_x11() {
  local n display lock
  [ -e "$1/env" ] || return 0
  n=$(sed -n 's/^DISPLAY=:\([0-9]*\)$/\1/p' "$1/env" 2>/dev/null)
  [ -n "$n" ] || return 0
  for display in "$n" $((n + 1)); do
    lock=/tmp/.X$display-lock
    [ "$(stat -c %U "$lock" 2>/dev/null)" = "$(stat -c %U "$1/env")" ] || continue
    kill -0 "$(tr -dc 0-9 <"$lock")" 2>/dev/null && continue
    rm -f "$lock" "/tmp/.X11-unix/X$display"
  done
}

# Mutter first, on its own, so that it removes its X11 sockets and locks
# itself when it can. It quits at once, except while a PipeWire consumer
# is still connected to one of its streams: then it spins and never does.
kill_rig() {
  term_and_wait 1 "$1" mutter
  term_and_wait 3 "$1"
  remove_stale_x11 "$1"
}

show_logs() {
  local log
  for log in "$1"/*.log; do
    [ -s "$log" ] || continue
    echo "--- $(basename "$log") (last lines)" >&2
    tail -n 15 "$log" >&2
  done
}

abandon_start() {
  trap '' PIPE
  kill_rig "$1"
  rm -rf "$1"
}

ensure_rig_user() {
  id "$rig_user" >/dev/null 2>&1 && return
  useradd --system --create-home --shell /usr/sbin/nologin "$rig_user"
}

cmd_start() {
  local size=${1:-1280x720} rig launcher logs waited=0 user drop=()
  [[ $size =~ ^[0-9]+x[0-9]+$ ]] || die "size must be WxH, not '$size'"
  is_root && ensure_rig_user
  rig=${YVO_RIG:-$(mktemp -d "${TMPDIR:-/tmp}/yvo-rig.XXXXXX")}
  mkdir -p "$rig"
  [ ! -e "$rig/sid" ] || die "a rig already runs at $rig"
  rig=$(cd "$rig" && pwd)
  chmod 0755 "$rig"
  mkdir -p "$rig/home" "$rig/tmp"
  mkdir -m 0700 "$rig/run"
  # The rig's own scripts, where its user can read them whatever the tree's
  # place (a clone in /root, say).
  mkdir -p "$rig/kit"
  cp "$(dirname "$self")"/*.sh "$(dirname "$self")"/*.py "$rig/kit/"
  chmod -R a+rX "$rig/kit"
  ! is_root || chown "$rig_user:" "$rig" "$rig/home" "$rig/tmp" "$rig/run"

  user=$(id -un)
  if is_root; then
    user=$rig_user
    drop=(setpriv --reuid="$rig_user" --regid="$rig_user" --init-groups)
  fi
  # The session leader writes its pid, the session's id, before it becomes
  # the desktop. A clean environment: nothing of the caller's display leaks in.
  # shellcheck disable=SC2016
  setsid bash -c 'echo $$ > "$1/sid"; shift; exec "$@"' _ "$rig" "${drop[@]}" \
    env -i USER="$user" PATH="$PATH" LANG=C.UTF-8 HOME="$rig/home" XDG_RUNTIME_DIR="$rig/run" \
    TMPDIR="$rig/tmp" YVO_RIG_X11="${YVO_RIG_X11:-1}" YVO_RIG_DESKTOP="${YVO_RIG_DESKTOP:-gnome}" \
    dbus-run-session -- "$rig/kit/rig.sh" _session "$rig" "$size" \
    >"$rig/session.log" 2>&1 </dev/null &
  launcher=$!
  # A start that fails or is interrupted leaves nothing behind.
  trap 'abandon_start "$rig"; exit 1' INT TERM HUP PIPE
  until [ -e "$rig/env" ]; do
    if ! kill -0 "$launcher" 2>/dev/null || [ $waited -ge $((start_timeout_s * 10)) ]; then
      logs=$(show_logs "$rig" 2>&1)
      abandon_start "$rig"
      printf 'rig: the desktop did not come up at %s\n%s\n' "$rig" "$logs" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  trap - INT TERM HUP PIPE
  printf '%s\n' "$rig"
}

# Inside the D-Bus session, as the rig's user.
cmd__session() {
  local rig=$1 size=$2 x11=() mutter_pid
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
  pipewire >"$rig/pipewire.log" 2>&1 &
  until [ -S "$XDG_RUNTIME_DIR/pipewire-0" ]; do sleep 0.05; done
  # WirePlumber 0.5 gives up at once when PipeWire isn't listening yet
  # ("Failed to connect to PipeWire"; a loaded machine starts it first), and
  # without it no stream is ever linked: the screen's frames never come.
  wireplumber >"$rig/wireplumber.log" 2>&1 &
  [ "$YVO_RIG_DESKTOP" != plasma ] || plasma_session "$rig" "$size"
  [ "$YVO_RIG_X11" = 1 ] || x11=(--no-x11)
  # Mutter runs the command once its displays are up, with WAYLAND_DISPLAY
  # (and DISPLAY) set, and quits when it ends.
  mutter --headless --wayland "${x11[@]}" --virtual-monitor "$size" \
    -- "$self" _desktop "$rig" >"$rig/mutter.log" 2>&1 &
  mutter_pid=$!
  until [ -e "$rig/env" ]; do
    kill -0 "$mutter_pid" 2>/dev/null || die "mutter ended before the desktop was up"
    sleep 0.05
  done
  # Stay until stopped, also when mutter goes away (a test may do that).
  wait
  sleep infinity
}

# KWin instead of mutter; it stays until stopped.
plasma_session() {
  local rig=$1 size=$2 kwin_pid
  # No KDE_FULL_SESSION or KDE_SESSION_VERSION: with them kwin_wayland 6.3
  # --virtual crashes at once.
  export XDG_CURRENT_DESKTOP=KDE QT_QPA_PLATFORM=wayland QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
  # KWin gives its fake input (and screen casting) only to programs whose
  # desktop file asks for it, found in the service cache, which lists only
  # what a menu file names: a menu of every application.
  mkdir -p "$HOME/.config/menus"
  printf '%s\n' '<!DOCTYPE Menu PUBLIC "-//freedesktop//DTD Menu 1.0//EN" "http://www.freedesktop.org/standards/menu-spec/menu-1.0.dtd">' \
    '<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/><Include><All/></Include></Menu>' \
    >"$HOME/.config/menus/applications.menu"
  kbuildsycoca6 --noincremental >"$rig/sycoca.log" 2>&1 || true
  # KWin starts a portal by D-Bus activation at once, which may start the
  # KDE backend: whichever does, its dialogs are on the accessibility bus.
  dbus-update-activation-environment XDG_CURRENT_DESKTOP XDG_SESSION_TYPE QT_QPA_PLATFORM \
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON HOME XDG_RUNTIME_DIR TMPDIR
  kwin_wayland --virtual --no-lockscreen --width "${size%x*}" --height "${size#*x}" >"$rig/kwin.log" 2>&1 &
  kwin_pid=$!
  until [ -S "$XDG_RUNTIME_DIR/wayland-0" ] && name_has_owner org.kde.KWin; do
    kill -0 "$kwin_pid" 2>/dev/null || die "kwin_wayland ended before the desktop was up"
    sleep 0.05
  done
  WAYLAND_DISPLAY=wayland-0 "$self" _desktop "$rig" &
  wait
  sleep infinity
}

name_has_owner() {
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

portal_answers() {
  local api
  # Introspecting an unowned name would start a second portal by activation.
  name_has_owner org.freedesktop.portal.Desktop || return 1
  api=$(gdbus introspect --session -d org.freedesktop.portal.Desktop \
    -o /org/freedesktop/portal/desktop 2>/dev/null) || return 1
  grep -q 'interface org.freedesktop.portal.ScreenCast ' <<<"$api" &&
    grep -q 'interface org.freedesktop.portal.RemoteDesktop ' <<<"$api"
}

# Run by mutter.
cmd__desktop() {
  local rig=$1 backend vars=(DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XDG_RUNTIME_DIR HOME
    XDG_SESSION_TYPE XDG_CURRENT_DESKTOP TMPDIR) var
  [ -z "${DISPLAY:-}" ] || vars+=(DISPLAY XAUTHORITY)
  [ "$YVO_RIG_DESKTOP" != plasma ] || vars+=(QT_QPA_PLATFORM)
  dbus-update-activation-environment "${vars[@]}"
  local portal=(/usr/libexec/xdg-desktop-portal)
  if [ "$YVO_RIG_DESKTOP" = plasma ]; then
    backend=org.freedesktop.impl.portal.desktop.kde
    if ! name_has_owner "$backend"; then
      /usr/lib/*/libexec/xdg-desktop-portal-kde >"$rig/portal-kde.log" 2>&1 &
    fi
    # The one KWin activated before the backend was there lacks RemoteDesktop.
    portal+=(--replace)
  else
    # The backend first, the portal once the backend owns its name. Started
    # together, portal 1.20 activates a second backend on D-Bus meanwhile,
    # and mutter 48 drops the first one's Wayland connection: sessions then
    # fail with 2.
    /usr/libexec/xdg-desktop-portal-gnome >"$rig/portal-gnome.log" 2>&1 &
    backend=org.freedesktop.impl.portal.desktop.gnome
  fi
  until name_has_owner "$backend"; do sleep 0.05; done
  "${portal[@]}" >"$rig/portal.log" 2>&1 &
  until portal_answers; do sleep 0.1; done
  for var in "${vars[@]}"; do printf '%s=%s\n' "$var" "${!var}"; done >"$rig/env.new"
  mv "$rig/env.new" "$rig/env"
  wait
}

cmd_run() {
  local rig vars=()
  [ $# -gt 0 ] || die "usage: rig.sh run CMD..."
  rig=$(rig_dir)
  [ -e "$rig/env" ] || die "the rig at $rig is not ready"
  mapfile -t vars <"$rig/env"
  cd "$rig"
  # exec: a signal for CMD (a test's SIGINT, SIGUSR1) reaches it, not a shell.
  if is_root; then
    exec setpriv --reuid="$rig_user" --regid="$rig_user" --init-groups \
      env -u DISPLAY -u XAUTHORITY -u WAYLAND_SOCKET USER="$rig_user" LOGNAME="$rig_user" YVO_RIG="$rig" "${vars[@]}" "$@"
  fi
  exec env -u DISPLAY -u XAUTHORITY -u WAYLAND_SOCKET YVO_RIG="$rig" "${vars[@]}" "$@"
}

cmd_logs() {
  show_logs "$(rig_dir)"
}

cmd_stop() {
  local rig
  rig=$(rig_dir)
  kill_rig "$rig"
  rm -rf "$rig"
}

# kill COMMAND: ends the rig's processes of that name (ps's 15-character
# name), as a desktop's part that goes away.
cmd_kill() {
  [ $# -eq 1 ] || die "usage: rig.sh kill COMMAND"
  term_and_wait 1 "$(rig_dir)" "$1"
}

cmd_stage() {
  local rig
  [ $# -eq 1 ] || die "usage: rig.sh stage FILE"
  rig=$(rig_dir)
  cp "$1" "$rig/kit/"
  chmod a+rx "$rig/kit/$(basename "$1")"
  printf '%s\n' "$rig/kit/$(basename "$1")"
}

case ${1:-} in
  start | run | stage | kill | logs | stop | _session | _desktop)
    cmd=$1
    shift
    "cmd_${cmd}" "$@"
    ;;
  *) die "usage: rig.sh start [WxH] | run CMD... | stage FILE | kill COMMAND | logs | stop" ;;
esac
