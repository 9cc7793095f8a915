#!/usr/bin/env bash
# with-rig.sh [--size WxH] [--stage FILE]... CMD...: runs CMD inside a fresh
# headless Wayland desktop (rig.sh), as the rig's user, in the rig's
# directory, and stops the desktop afterwards. Exits with CMD's status; when
# it fails, the rig's logs go to stderr first. CMD finds the rig's
# directory in $YVO_RIG, its scripts and the staged files in $YVO_RIG/kit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
size=1280x720
staged=()
while [ $# -ge 2 ]; do
  case $1 in
    --size) size=$2 ;;
    --stage) staged+=("$2") ;;
    *) break ;;
  esac
  shift 2
done
[ $# -gt 0 ] || { echo "usage: with-rig.sh [--size WxH] [--stage FILE]... CMD..." >&2; exit 2; }

YVO_RIG=$(mktemp -d "${TMPDIR:-/tmp}/yvo-rig.XXXXXX")
export YVO_RIG
# shellcheck disable=SC2317  # called by the trap
stop_rig() { [ ! -d "$YVO_RIG" ] || "$here/rig.sh" stop; }
trap stop_rig EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

"$here/rig.sh" start "$size" >/dev/null
for file in ${staged[@]+"${staged[@]}"}; do "$here/rig.sh" stage "$file" >/dev/null; done
status=0
"$here/rig.sh" run "$@" || status=$?
[ "$status" -eq 0 ] || "$here/rig.sh" logs
exit "$status"
