#!/usr/bin/env bash
# Shows that tools/format --check lists exactly the tracked sources clang-format would change,
# exits 1 while there are any and 0 after tools/format, and starts one clang-format for all of
# them. It runs in a scratch repository with the project's .clang-format.
# Usage: format-test.sh <source folder>
set -uo pipefail
source=$1
failed=0
fail() {
  echo "$1"
  failed=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
mkdir -p "$repo/tools" "$repo/sub" "$work/bin"
cp "$source/tools/format" "$repo/tools/"
cp "$source/.clang-format" "$repo/"
# Counts its runs, then is the real clang-format.
real=$(command -v clang-format)
printf '#!/usr/bin/env bash\necho run >>"%s"\nexec "%s" "$@"\n' "$work/runs" "$real" >"$work/bin/clang-format"
chmod +x "$work/bin/clang-format"
export PATH="$work/bin:$PATH"

for i in $(seq 1 12); do
  printf 'int value%d = %d;\n' "$i" "$i" >"$repo/good$i.cpp"
done
printf 'int  spaced ;\n' >"$repo/bad.cpp"
printf 'struct Wide{int a;int b;};\n' >"$repo/sub/bad.h"
printf 'int  untracked ;\n' >"$repo/untracked.c"
git -C "$repo" init -q
git -C "$repo" add tools .clang-format ./*.cpp sub

listed=$("$repo/tools/format" --check)
status=$?
[ $status -eq 1 ] || fail "--check with two badly formatted files: exit $status, expected 1"
[ "$(sort <<<"$listed")" = "$(printf 'bad.cpp\nsub/bad.h')" ] || fail "--check listed: $listed"
runs=$(wc -l <"$work/runs")
[ "$runs" -eq 1 ] || fail "--check ran clang-format $runs times for 14 files"

"$repo/tools/format" || fail "tools/format failed"
listed=$("$repo/tools/format" --check)
status=$?
[ $status -eq 0 ] || fail "--check after tools/format: exit $status, listed: $listed"
[ -z "$listed" ] || fail "--check after tools/format listed: $listed"
exit $failed
