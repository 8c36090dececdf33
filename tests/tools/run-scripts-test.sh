#!/usr/bin/env bash
# Shows that tools/run-example and tools/run-demo refuse arguments they do not take before they
# set up or build anything, run the service on an example configuration that only its owner can
# read, and that run-demo stops its service with SIGTERM while that is a clean stop (no run time).
# They run in a copy of the clone with stand-ins for the set-up, cmake, unshare, ip, the service
# and the node. Usage: run-scripts-test.sh <source folder>
set -uo pipefail
source=$1
failed=0
fail() {
  echo "$1"
  failed=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clone=$work/clone
mkdir -p "$clone/tools" "$clone/examples" "$clone/build/release/products" "$clone/build/release/examples" \
  "$clone/build/example" "$work/bin"
cp "$source/tools/run-example" "$source/tools/run-demo" "$clone/tools/"
cp "$source/examples/tavricsemd_conf.json" "$source/examples/groups.json" "$clone/examples/"
echo key >"$clone/build/example/identity.key"
echo certificate >"$clone/build/example/identity.crt"

stand_in() {
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$1"
  chmod +x "$1"
}
stand_in "$clone/tools/setup-debian.sh" 'touch "$(dirname "$0")/../set-up-ran"'
stand_in "$work/bin/cmake" 'exit 0'
stand_in "$work/bin/ip" 'exit 0'
stand_in "$work/bin/unshare" 'shift; exec "$@"'
# As the service does: a run time ends it by itself and leaves SIGTERM deadly; without one,
# SIGTERM is a clean stop once it reports its running state.
stand_in "$clone/build/release/products/tavricsemd" '
echo "arguments: $*"
echo "configuration mode: $(stat -c %a examples/tavricsemd_conf.json)"
for argument in "$@"; do
  if [[ $argument == -mrs:* ]]; then
    sleep "${argument#-mrs:}"
    echo "stopped when its time was up"
    exit 0
  fi
done
trap "echo stopped cleanly; exit 0" TERM
echo "reached non-interactive running state"
for _ in $(seq 300); do sleep 0.1; done'
stand_in "$clone/build/release/examples/tavricsem_node" 'echo "node ran"'
export PATH="$work/bin:$PATH"

for script in run-example run-demo; do
  rm -f "$clone/set-up-ran"
  usage=$(timeout 60 "$clone/tools/$script" --help 2>&1)
  status=$?
  [ $status -eq 2 ] || fail "$script --help: exit $status, expected 2"
  grep -q "^usage: tools/$script" <<<"$usage" || fail "$script --help printed no usage: $usage"
  [ ! -e "$clone/set-up-ran" ] || fail "$script --help ran the set-up"
done

chmod 0644 "$clone/examples/tavricsemd_conf.json"
output=$(timeout 60 "$clone/tools/run-example" 1 2>&1)
status=$?
[ $status -eq 0 ] || fail "run-example 1: exit $status: $output"
grep -qx "arguments: -cfg:examples/tavricsemd_conf.json -nosyslog -mrs:1" <<<"$output" ||
  fail "run-example 1 ran the service otherwise: $output"
grep -qx "configuration mode: 600" <<<"$output" || fail "run-example: $output"

chmod 0644 "$clone/examples/tavricsemd_conf.json"
output=$(timeout 60 "$clone/tools/run-demo" 2>&1)
status=$?
[ $status -eq 0 ] || fail "run-demo: exit $status: $output"
grep -qx "node ran" <<<"$output" || fail "run-demo ran no node: $output"
log=$(cat "$clone/build/example/tavricsemd.log")
grep -qx "configuration mode: 600" <<<"$log" || fail "run-demo: $log"
grep -q "^arguments: .*-mrs:" <<<"$log" && fail "run-demo gave the service a run time: $log"
grep -qx "stopped cleanly" <<<"$log" || fail "run-demo did not stop its service cleanly: $log"
exit $failed
