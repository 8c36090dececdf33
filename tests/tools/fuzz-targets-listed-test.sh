#!/usr/bin/env bash
# Shows that docs/fuzzing.md has a row for every target fuzz/CMakeLists.txt builds, and names no
# target that is not built.
# Usage: fuzz-targets-listed-test.sh <source folder>
set -uo pipefail
source=$1
built=$(sed -n 's/^ *tavric_fuzz_target(\([a-z0-9_]*\) .*/\1/p' "$source/fuzz/CMakeLists.txt" | sort)
listed=$(sed -n 's/^| `\([a-z0-9_]*\)` |.*/\1/p' "$source/docs/fuzzing.md" | sort)
if [ -z "$built" ]; then
  echo "fuzz/CMakeLists.txt builds no target"
  exit 1
fi
missing=$(comm -23 <(echo "$built") <(echo "$listed"))
stale=$(comm -13 <(echo "$built") <(echo "$listed"))
[ -n "$missing" ] && echo "built but not listed in docs/fuzzing.md:" $missing
[ -n "$stale" ] && echo "listed in docs/fuzzing.md but not built:" $stale
[ -z "$missing$stale" ] && echo "docs/fuzzing.md lists the $(echo "$built" | wc -l) targets of fuzz/CMakeLists.txt"
[ -z "$missing$stale" ]
