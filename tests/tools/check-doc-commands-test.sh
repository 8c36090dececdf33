#!/usr/bin/env bash
# Shows that tools/check-doc-commands refuses a command without a marker and a marker whose command
# is not in the text after it, and fails each command whose outcome differs from what its marker
# says: output, exit status, time, files, and a Ctrl-C that waits for the command to be ready.
# Usage: check-doc-commands-test.sh <tool> <data folder>
set -uo pipefail
tool=$1
data=$2
failed=0

expect() {
  if ! grep -qxF -- "$2" <<<"$1"; then
    echo "missing line: $2"
    failed=1
  fi
}

lint=$("$tool" --lint --root "$data/unmarked")
status=$?
[ $status -eq 1 ] || { echo "the lint passed documents it must refuse"; failed=1; }
expect "$lint" "README.md:3: the command 'ls -l' has no doc-check marker"
expect "$lint" "README.md:5: 'echo one' is not a line of the code block at line 9"
expect "$lint" "README.md:9: the command 'echo two' has no doc-check marker"
expect "$lint" "README.md:11: the command 'cat README.md' has no doc-check marker"
expect "$lint" "README.md:17: unknown marker line 'runs: true'"

# The commands write files: run them in a copy.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$data/runs/." "$work"
# pipefail: the status is the tool's unless the edit of its lines fails.
runs=$("$tool" --root "$work" --no-clone | sed -e 's/ ([0-9]* s)$//' -e 's/ (log [^)]*)$//')
status=$?
[ $status -eq 1 ] || { echo "the run passed commands that fail"; failed=1; }
expect "$runs" "PASS README.md:5: echo hello"
expect "$runs" "FAIL README.md:9: echo goodbye"
expect "$runs" "     no output matches '^hello\$'"
expect "$runs" "FAIL README.md:17: sleep 30"
expect "$runs" "     still running after 1 s"
expect "$runs" "PASS README.md:21: sh -c 'exit 3'"
expect "$runs" "FAIL README.md:28: false"
expect "$runs" "     exit 1, expected 0"
expect "$runs" "FAIL README.md:31: touch made && sleep 30"
expect "$runs" "     still running after 1 s; no file missing"
expect "$runs" "PASS README.md:39: trap 'exit 0' INT; echo up; sleep 30 & wait"
expect "$runs" "3 of 7 documented commands do what their text says"
[ $failed -eq 0 ] || { echo "--- lint:"; echo "$lint"; echo "--- runs:"; echo "$runs"; }
exit $failed
