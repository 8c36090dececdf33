#!/usr/bin/env bash
# Fails when libtavric's dynamic symbol table holds anything but the functions its public header
# marks TAVRIC_EXPORT, or lacks one of them; prints each offending name.
#   check-exports.sh <libtavric.so> <Tavric.h>
set -euo pipefail
library=$1
header=$2

expected=$(grep -oE 'TAVRIC_EXPORT[^;(]*\btavric[A-Za-z0-9_]+[[:space:]]*\(' "$header" |
  grep -oE 'tavric[A-Za-z0-9_]+[[:space:]]*\($' | tr -d '( \t' | sort -u)
exported=$(nm -D --defined-only "$library" | awk '{ print $NF }' | sort -u)
if [ -z "$expected" ]; then
  echo "no TAVRIC_EXPORT function found in $header"
  exit 1
fi

unexpected=$(comm -13 <(echo "$expected") <(echo "$exported"))
missing=$(comm -23 <(echo "$expected") <(echo "$exported"))
echo "$(echo "$exported" | wc -l) symbols exported, $(echo "$expected" | wc -l) functions in the header"
status=0
if [ -n "$unexpected" ]; then
  echo "exported but not in the public header:"
  echo "$unexpected" | c++filt | sed 's/^/  /'
  status=1
fi
if [ -n "$missing" ]; then
  echo "in the public header but not exported:"
  echo "$missing" | sed 's/^/  /'
  status=1
fi
exit $status
