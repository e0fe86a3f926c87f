#!/usr/bin/env bash
# What scripts/test runs before scripts/setup has installed the packages must
# run on a bare Debian (minbase with git): bash scripts that call no program
# of scripts/programs other than those such a system has. Fails naming the
# script or line and the program; --self-test also shows that an early
# python script and an early clang-format call fail.
#   scripts/tests/test-installs-before-it-needs.sh [--self-test] [TEST_SCRIPT]
set -euo pipefail
cd "$(dirname "$0")/../.."

# The packages of scripts/programs that a bare system has.
bare_packages=" git coreutils "
mapfile -t needed < <(grep -v '^#' scripts/programs | awk -F'|' -v bare="$bare_packages" \
  '$1 == "program" && index(bare, " " $3 " ") == 0 { n = $2; sub(/.*\//, "", n); print n }' | sort -u)

# Lines (without comments) that call `program` as a command.
calls() {  # program, file or -
  local name=${1//./\\.}
  sed -e 's/^[[:space:]]*#.*//' -e 's/[[:space:]]#.*//' "$2" |
    grep -n -E "(^|[;&|(!{]|\\\$\\(|\\b(then|do|else|exec|env|nice|sudo|xargs)\\b)[[:space:]]*$name([[:space:]]|$|[;)|&])" || true
}

check() {  # the test script; prints one line per finding
  local test_script=$1 first early script interpreter program hit
  first=$(grep -n -E '^[^#]*scripts/setup' "$test_script" | head -n 1 | cut -d: -f1)
  [ -n "$first" ] || { echo "$test_script never runs scripts/setup"; return; }
  early=$(head -n $((first - 1)) "$test_script" | sed -e 's/^[[:space:]]*#.*//')
  for program in "${needed[@]}"; do
    hit=$(calls "$program" - <<<"$early" | head -n 1)
    [ -z "$hit" ] || echo "$test_script line ${hit%%:*} calls $program before scripts/setup installs it"
  done
  for script in $(grep -o -E '(\./)?scripts/[A-Za-z0-9_.-]+' <<<"$early" | sed 's|^\./||' | sort -u); do
    [ -f "$script" ] || continue
    interpreter=$(head -n 1 "$script" | sed -n 's|^#! *\(/usr/bin/env \+\)\{0,1\}\([^ ]*\).*|\2|p' | sed 's|.*/||')
    case "$interpreter" in
      bash|sh) ;;
      *) echo "$test_script runs $script (a ${interpreter:-binary} script) before scripts/setup installs ${interpreter:-it}"; continue ;;
    esac
    for program in "${needed[@]}"; do
      hit=$(calls "$program" "$script" | head -n 1)
      [ -z "$hit" ] || echo "$test_script runs $script before scripts/setup; its line ${hit%%:*} calls $program"
    done
  done
}

if [ "${1:-}" = "--self-test" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  failed=0
  found=$(check scripts/test)
  [ -z "$found" ] || { echo "self-test: scripts/test itself fails:"; echo "$found"; failed=1; }
  # An early line, and what its finding names.
  for row in './scripts/check-layers|runs scripts/check-layers' 'clang-format --version >/dev/null|calls clang-format'; do
    early=${row%%|*}
    awk -v line="$early" '!done && /^[^#]*scripts\/setup/ { print line; done = 1 } { print }' scripts/test >"$work/test"
    found=$(check "$work/test")
    if ! grep -q -F "${row#*|}" <<<"$found"; then
      echo "self-test: \"$early\" before scripts/setup was not found: ${found:-no finding}"
      failed=1
    fi
  done
  [ "$failed" = 0 ] && echo "self-test: passed"
  exit "$failed"
fi

found=$(check "${1:-scripts/test}")
if [ -n "$found" ]; then
  echo "$found"
  echo "a bare machine stops there: run those after scripts/setup" >&2
  exit 1
fi
