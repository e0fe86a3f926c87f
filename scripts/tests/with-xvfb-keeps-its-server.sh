#!/usr/bin/env bash
# scripts/with-xvfb keeps one X server for the whole command: a program that
# connects after the last one has left finds the server as it was left. (A
# server that resets when its last client leaves forgets the root window's
# properties, and refuses the clients that connect while it resets.)
#   $1  scripts/with-xvfb
set -euo pipefail
"$1" 64x64 bash -c '
  for run in 1 2 3 4 5; do
    xprop -root -f TARV_MARK 8s -set TARV_MARK "mark $run"
    if ! xprop -root TARV_MARK | grep -q "\"mark $run\""; then
      echo "FAIL: the X server forgot the root window property of program $run once it left"
      exit 1
    fi
  done'
echo "PASS: the X server kept its state between programs"
