#!/usr/bin/env bash
# The quick start with its port taken: says which port and how to pick another, for the default
# way (MORVA_PORT) and for a --port among the arguments, and starts nothing.
# Usage: start_server_port_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/morva-start-port-XXXXXX)
holder=
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Another server holds a port.
mkdir "$work/holder"
(cd "$work/holder" && exec "$build/server/morva" --simulate --port 0 >console.txt 2>&1) &
holder=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^morva: listening on port \([0-9]*\)$/\1/p' "$work/holder/console.txt")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "the holding server did not start"; cat "$work/holder/console.txt"; exit 1; }

failures=0
check() {  # name, then the environment and arguments of the run
  local name=$1 status=0 before=$failures
  shift
  env SKIP_BUILD=1 BUILD_DIR="$build" RUN_DIR="$work/run" "$@" >"$work/out" 2>"$work/err" ||
    status=$?
  local err
  err=$(cat "$work/err")
  if [ "$status" -eq 0 ]; then
    echo "FAIL $name: exit status 0"; failures=$((failures + 1))
  fi
  for want in "port $port is taken" "MORVA_PORT=" "--port "; do
    if [[ $err != *"$want"* ]]; then
      echo "FAIL $name: no \"$want\" in: $err"; failures=$((failures + 1))
    fi
  done
  if [ -e "$work/run" ]; then
    echo "FAIL $name: the run directory was made"; failures=$((failures + 1))
  fi
  [ "$failures" -ne "$before" ] || echo "ok $name"
}
check "MORVA_PORT" MORVA_PORT="$port" bash "$src/scripts/start-server.sh"
check "--port N" MORVA_PORT=1 bash "$src/scripts/start-server.sh" --port "$port"
check "--port=N" bash "$src/scripts/start-server.sh" --port="$port" --quiet

# The holder still serves: nothing was started in its place.
if ! grep -q "waiting calls" "$work/holder/console.txt" || ! kill -0 "$holder"; then
  echo "FAIL the holding server stopped"; failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
