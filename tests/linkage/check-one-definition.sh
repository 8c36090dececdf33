#!/usr/bin/env bash
# Fails unless each named global is defined exactly once in a program and the shared objects it
# loads, so one process cannot hold two copies of it; prints where each copy is.
#   check-one-definition.sh <program> <demangled name>...
set -euo pipefail
program=$1
shift

objects=("$program")
while read -r path; do
  objects+=("$path")
done < <(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }')

status=0
for name in "$@"; do
  found=()
  for object in "${objects[@]}"; do
    # Hidden copies count too: the symbol table, not only the dynamic one.
    if nm -C --defined-only "$object" 2>/dev/null | awk -v n="$name" '{ $1 = $2 = ""; sub(/^ +/, "") } $0 == n { f = 1 } END { exit !f }'; then
      found+=("$object")
    fi
  done
  if [ ${#found[@]} -ne 1 ]; then
    echo "$name: ${#found[@]} definitions, expected 1"
    printf '  %s\n' "${found[@]}"
    status=1
  else
    echo "$name: defined once, in ${found[0]}"
  fi
done
exit $status
