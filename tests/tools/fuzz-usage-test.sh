#!/usr/bin/env bash
# Shows that every document that gives the form of tools/fuzz gives the one the script states in
# its "Usage:" line.
# Usage: fuzz-usage-test.sh <source folder>
set -uo pipefail
source=$1
usage=$(sed -n 's/^# Usage: \(tools\/fuzz .*\)$/\1/p' "$source/tools/fuzz")
if [ -z "$usage" ]; then
  echo "tools/fuzz states no usage"
  exit 1
fi
failed=0
while IFS= read -r found; do
  if [ "${found#*:*:}" != "$usage" ]; then
    echo "$found: not '$usage'"
    failed=1
  fi
done < <(cd "$source" && grep -rnoE 'tools/fuzz \[[^]`]*\]( \[[^]`]*\])*' README.md CONTRIBUTING.md docs)
[ "$failed" = 0 ] && echo "every document gives '$usage'"
exit "$failed"
