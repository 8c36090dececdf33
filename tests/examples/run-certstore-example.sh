#!/usr/bin/env bash
# Runs the certificate-store example on throwaway inputs and checks what it prints, then runs the
# service for a few seconds on the store it made (-cs:/-csp:), with no certificate in its policy,
# and checks that the engine took its identity from the store and started.
set -euo pipefail
example=$1
service=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
password=0A1B2C3D4E5F
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=store-example \
  -keyout "$dir/key.pem" -out "$dir/certificate.pem" 2>/dev/null
openssl pkcs12 -export -in "$dir/certificate.pem" -inkey "$dir/key.pem" -passout pass:bundle \
  -out "$dir/bundle.p12"

"$example" "$dir/store.tcs" "$password" "$dir/certificate.pem" "$dir/key.pem" "$dir/bundle.p12" bundle \
  >"$dir/example.txt" 2>&1 || { cat "$dir/example.txt"; exit 1; }
for line in "tavricCreateCertStore: 0" "tavricSetCertStoreCertificatePem: 0" "tavricSetCertStoreCertificateP12: 0" \
  "tavricGenerateSignature: signed" "tavricVerifySignature: 0" "tavricVerifySignature of changed bytes: -4" \
  "decrypted bytes match: 1" "all steps succeeded"; do
  grep -qx "$line" "$dir/example.txt" || { echo "missing: $line"; cat "$dir/example.txt"; exit 1; }
done
grep -q '"id":"identity".*"tags":"-enginedefault"\|"tags":"-enginedefault".*"id":"identity"' "$dir/example.txt" ||
  { echo "the descriptor lacks the identity"; cat "$dir/example.txt"; exit 1; }

echo '{"groups":[]}' >"$dir/groups.json"
cat >"$dir/tavricsemd.json" <<JSON
{
  "id": "store-example",
  "groupsConfigurationFileName": "$dir/groups.json",
  "configurationCheckSignalName": "",
  "statusReport": {"enabled": false},
  "enginePolicy": {
    "dataDirectory": "$dir",
    "database": {"type": 1},
    "networking": {"defaultNic": "lo"}
  }
}
JSON
TAVRIC_LOG_USE_COLORS=no unshare --net bash -c 'ip link set lo up multicast on && exec "$@"' service "$service" \
  "-cfg:$dir/tavricsemd.json" "-cs:$dir/store.tcs" "-csp:$password" -mrs:3 -ll:4 -nosyslog \
  >"$dir/service.txt" 2>&1 || { echo "the service failed"; cat "$dir/service.txt"; exit 1; }
for text in "using certstore identity with tag '-enginedefault' : 'identity'" "onEngineStarted"; do
  grep -qF "$text" "$dir/service.txt" || { echo "missing: $text"; tail -50 "$dir/service.txt"; exit 1; }
done
