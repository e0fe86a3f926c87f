#!/usr/bin/env bash
# scripts/wizard-screenshot with a screen grab that ends well but writes no
# picture: the script must fail and say so, not print the picture's path.
#   $1  the script (scripts/wizard-screenshot); BUILD_DIR as for it
set -uo pipefail
script=$1
stub=$(mktemp -d /tmp/sg.XXXXXX)
trap 'rm -rf "$stub"' EXIT
printf '#!/bin/sh\nexit 0\n' >"$stub/import"
chmod +x "$stub/import"
PATH="$stub:$PATH" SHOT="$stub/shot.png" "$script" >"$stub/out" 2>"$stub/err"
status=$?
cat "$stub/out" "$stub/err"
if [ "$status" -eq 0 ]; then
  echo "FAIL: the script ended with 0 without a picture"
  exit 1
fi
grep -q "^screenshot: no picture was written to " "$stub/err" || { echo "FAIL: no message about the missing picture"; exit 1; }
if grep -q "^screenshot: /" "$stub/out"; then
  echo "FAIL: the script printed a picture's path"
  exit 1
fi
echo "PASS: status $status without a picture"
