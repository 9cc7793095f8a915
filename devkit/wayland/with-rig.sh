#!/usr/bin/env bash
# with-rig.sh [--size WxH] CMD...: runs CMD inside a fresh headless Wayland
# desktop (rig.sh), as the rig's user, and stops the desktop afterwards.
# Exits with CMD's status; when it fails, the rig's logs go to stderr
# first. CMD finds the rig's directory in $YVO_RIG.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
size=1280x720
if [ "${1:-}" = --size ]; then
  size=$2
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: with-rig.sh [--size WxH] CMD..." >&2; exit 2; }

YVO_RIG=$(mktemp -d "${TMPDIR:-/tmp}/yvo-rig.XXXXXX")
export YVO_RIG
# shellcheck disable=SC2317  # called by the trap
stop_rig() { [ ! -d "$YVO_RIG" ] || "$here/rig.sh" stop; }
trap stop_rig EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

"$here/rig.sh" start "$size" >/dev/null
status=0
"$here/rig.sh" run "$@" || status=$?
[ "$status" -eq 0 ] || "$here/rig.sh" logs
exit "$status"
