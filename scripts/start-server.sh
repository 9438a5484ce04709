#!/usr/bin/env bash
# Quick start: installs what is needed, builds, and runs morva on the simulated board in run/.
#
# The port is 3490, or MORVA_PORT, or the --port given among the arguments (which are passed to
# the server). Settings (environment): MORVA_PORT; SKIP_BUILD=1 starts the server already built
# without installing or building; BUILD_DIR (default build/) and RUN_DIR (default run/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
run=${RUN_DIR:-$root/run}

# The port the server will take: the server reads its options in order, so the last --port wins.
port=${MORVA_PORT:-3490}
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --port) [ $((i + 1)) -lt ${#args[@]} ] && port=${args[i + 1]} ;;
    --port=*) port=${args[i]#--port=} ;;
  esac
done

port_hint() {
  echo "morva: pick another port: MORVA_PORT=3500 bash scripts/start-server.sh" \
       "(or: bash scripts/start-server.sh --port 3500)" >&2
}

# Something already answering on the port (another morva, or any other program) is said
# before the build, with the way out.
port_taken() {
  local host
  for host in 127.0.0.1 ::1; do
    if (exec 3<>"/dev/tcp/$host/$1") 2>/dev/null; then return 0; fi
  done
  return 1
}
if [ "$port" != 0 ] && port_taken "$port"; then
  echo "morva: port $port is taken: another program listens on it" >&2
  port_hint
  exit 1
fi

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  bash "$root/scripts/install-deps.sh"
  BUILD_DIR=$build bash "$root/scripts/build.sh"
fi
mkdir -p "$run"
[ -f "$run/comedi-driver.conf" ] || cp "$root/examples/comedi-driver.conf" "$run/"
cd "$run"
echo "morva: serving the simulated board on port $port from $run (Ctrl-C stops it)"
status=0
"$build/server/morva" --simulate --port "${MORVA_PORT:-3490}" \
    --comedi-config /usr/sbin/comedi_config "$@" || status=$?
# Status 1: the port could not be set up (taken meanwhile, or on an address not checked above).
if [ "$status" -eq 1 ]; then
  echo "morva: could not listen on port $port" >&2
  port_hint
fi
exit "$status"
