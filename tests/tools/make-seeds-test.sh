#!/usr/bin/env bash
# Shows that fuzz/make_seeds.py run on a clean tree changes nothing: its dictionaries come from the
# formats and its own seeds, not from other files of the corpus folders (libFuzzer's finds), and a
# seed it cannot make the same twice is kept. Then that it makes such a seed again when it is
# missing. It runs in a scratch copy of what the script reads and writes.
# Usage: make-seeds-test.sh <source folder>
set -uo pipefail
source=$1
failed=0
fail() {
  echo "$1"
  failed=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/copy
mkdir -p "$copy/fuzz" "$copy/tests"
cp -r "$source/fuzz/make_seeds.py" "$source/fuzz/corpus" "$source/fuzz/regressions" "$source/fuzz/dict" "$copy/fuzz/"
cp -r "$source/docs" "$source/examples" "$copy/"
for tree in configuration shared tavric; do
  mkdir -p "$copy/tests/$tree"
  cp -r "$source/tests/$tree/data" "$copy/tests/$tree/"
done
# A find of the fuzzer in a JSON target's folder, with a key no format has.
printf '{"findOnlyKey":1}' >"$copy/fuzz/corpus/groups_document/5f1a0c0ffee0000000000000000000000000abcd"
cp -r "$copy/fuzz" "$work/before"

python3 "$copy/fuzz/make_seeds.py" || fail "make_seeds.py failed"
diff -r "$work/before" "$copy/fuzz" >"$work/changes" || fail "make_seeds.py changed the tree: $(cat "$work/changes" | head -20)"
grep -q findOnlyKey "$copy/fuzz/dict/groups_document.dict" && fail "a dictionary took a key from a find"

rm "$copy/fuzz/corpus/pem_texts/certificate"
python3 "$copy/fuzz/make_seeds.py" || fail "make_seeds.py failed"
grep -q "BEGIN CERTIFICATE" "$copy/fuzz/corpus/pem_texts/certificate" 2>/dev/null ||
  fail "a missing certificate seed was not made again"

[ "$failed" = 0 ] && echo "make_seeds.py: a clean tree stays clean"
exit "$failed"
