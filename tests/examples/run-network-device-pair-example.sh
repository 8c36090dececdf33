#!/usr/bin/env bash
# Runs the network-device pair example in a private network namespace with a throwaway identity,
# and checks that each of its two processes received the other's blob.
set -euo pipefail
example=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=example \
  -keyout "$dir/key.pem" -out "$dir/certificate.pem" 2>/dev/null
unshare --net bash -c 'ip link set lo up && exec "$@"' example "$example" "$dir/certificate.pem" "$dir/key.pem" lo \
  >"$dir/out.txt" 2>&1 || { cat "$dir/out.txt"; exit 1; }
for line in "left: received blob 'hello from right'" "right: received blob 'hello from left'" "left: done" \
  "right: done"; do
  grep -q "^$line" "$dir/out.txt" || { echo "missing: $line"; cat "$dir/out.txt"; exit 1; }
done
