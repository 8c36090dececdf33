#!/usr/bin/env bash
# Runs a benchmark in an empty folder: it must measure (exit 0, no benchmark skipped with an
# error) and leave the folder as it found it.
# Usage: bench-runs-clean-test.sh <benchmark program> [its arguments]
set -uo pipefail
work=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$work" "$log"' EXIT
cd "$work" || exit 1
"$@" >"$log" 2>&1
status=$?
output=$(cat "$log")
failed=0
if [ "$status" -ne 0 ]; then
  echo "exited $status"
  failed=1
fi
if grep -q "ERROR OCCURRED" <<<"$output"; then
  echo "a benchmark gave up"
  failed=1
fi
if [ -n "$(ls -A "$work")" ]; then
  echo "left behind: $(cd "$work" && find . -mindepth 1 | head -5 | tr '\n' ' ')"
  failed=1
fi
[ "$failed" -eq 0 ] || echo "$output" | tail -20
exit "$failed"
