#!/usr/bin/env bash
# What runs in the demo desktop's terminal: a log that keeps scrolling, with
# an input line under it. A line typed there (by the technician, through the
# agent) is shown in the log and appended to TYPED_FILE.
# Usage: bash devkit/tools/busy-terminal.sh TYPED_FILE
typed_file=$1
line=
step=0

prompt() { printf '\r\e[K\e[1;36m> %s\e[0m' "$line"; }

# One key: Enter ends the line, Backspace takes a character back.
key() {
  case $1 in
    '')
      printf '\r\e[K\e[1;33myou typed: %s\e[0m\n' "$line"
      printf '%s\n' "$line" >>"$typed_file"
      line= ;;
    $'\x7f' | $'\b') line=${line%?} ;;
    *) line+=$1 ;;
  esac
}

tick() {
  step=$((step + 1))
  printf '\r\e[K%s  step %4d: checking package %03d of 480... ok\n' "$(date +%T)" "$step" $((step % 480))
}

stty -echo -icanon 2>/dev/null
while :; do
  if IFS= read -r -n 1 -t 0.4 c; then key "$c"; else tick; fi
  prompt
done
