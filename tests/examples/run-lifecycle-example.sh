#!/usr/bin/env bash
# Runs the lifecycle example as a user would, with a throwaway identity, in a private network
# namespace, and checks the callbacks it prints.
set -euo pipefail
example=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=example \
  -keyout "$dir/key.pem" -out "$dir/certificate.pem" 2>/dev/null
unshare --net bash -c 'ip link set lo up && exec "$@"' example "$example" "$dir/certificate.pem" "$dir/key.pem" lo \
  >"$dir/out.txt" 2>&1 || { cat "$dir/out.txt"; exit 1; }
for line in "tavricInitialize: 0" "tavricStart: 0" "callback: onEngineStarted" "tavricStop: 0" \
  "callback: onEngineStopped" "tavricShutdown: 0"; do
  grep -q "^$line" "$dir/out.txt" || { echo "missing: $line"; cat "$dir/out.txt"; exit 1; }
done
