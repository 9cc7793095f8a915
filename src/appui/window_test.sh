#!/usr/bin/env bash
# The real window under Xvfb: the page loads and says "ready", a code typed
# into it reaches the session (which dials the broker), and closing the
# window with Ctrl+Q ends the program with status 0. Prints the time from
# start to the page's "ready" and the memory with the window open.
#
#   src/appui/window_test.sh build/yvolink
set -euo pipefail

agent=${1:?usage: window_test.sh path/to/yvolink}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- agent output:"; cat "$work/agent.log" 2>/dev/null || true; exit 1; }

# Waits up to $1 seconds for the command after it to succeed.
await() {
  local limit=$1; shift
  for ((i = 0; i < limit * 10; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

# A private X server.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 3>"$work/display" &
pids+=($!)
await 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

# A broker that only notes that someone knocked.
python3 - "$work" <<'EOF' &
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
open(sys.argv[1] + "/port.tmp", "w").write(str(s.getsockname()[1]))
import os; os.rename(sys.argv[1] + "/port.tmp", sys.argv[1] + "/port")
while True:
    c, _ = s.accept()
    open(sys.argv[1] + "/knocked", "w").write(c.recv(200).decode("latin-1").split("\r\n")[0])
    c.close()
EOF
pids+=($!)
await 10 test -s "$work/port" || fail "broker stand-in did not start"

start=$(date +%s%N)
"$agent" -source synthetic -broker "ws://127.0.0.1:$(cat "$work/port")/v1/agent" \
  -trust "window-test:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=($agent_pid)

await 60 grep -qs "^page: ready" "$work/agent.log" || fail "the page never said ready"
ready=$(date +%s%N)
win=$(xdotool search --sync --name "^Varnelle — Halvorn" | head -n1)
[ -n "$win" ] || fail "no window"
read -r width height < <(xdotool getwindowgeometry "$win" | awk '/Geometry/ {split($2, s, "x"); print s[1], s[2]}')
[ "$width" = 460 ] && [ "$height" = 820 ] || fail "window is ${width}x${height}, not 460x820"
sleep 1  # let the page settle before measuring
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
agent_rss=$(rss_kib "$agent_pid")
children_rss=0
for c in $(pgrep -P "$agent_pid" || true); do children_rss=$((children_rss + $(rss_kib "$c"))); done

# The page focuses the first box itself; six digits move focus to Connect.
# On a loaded machine the web view can take the focus after the first keys
# went out: then clear what arrived and type the code again.
entered=false
for attempt in 1 2 3; do
  xdotool windowfocus --sync "$win"
  xdotool type --delay 60 "123456"
  xdotool key Return
  if await 10 grep -qs "^page: code" "$work/agent.log"; then entered=true; break; fi
  xdotool key --delay 30 $(printf 'BackSpace %.0s' {1..12})
done
$entered || fail "the code never left the page"
await 20 test -s "$work/knocked" || fail "the session never dialled the broker"
grep -q "GET /v1/agent" "$work/knocked" || fail "unexpected request: $(cat "$work/knocked")"

xdotool key ctrl+q
status=0
await 20 bash -c "! kill -0 $agent_pid 2>/dev/null" || fail "the program did not end after Ctrl+Q"
wait "$agent_pid" || status=$?
[ "$status" = 0 ] || fail "exit status $status"

echo "window start to page ready: $(((ready - start) / 1000000)) ms"
echo "agent RSS with the window open: $((agent_rss / 1024)) MiB (its web processes: $((children_rss / 1024)) MiB more)"
echo "PASS"
