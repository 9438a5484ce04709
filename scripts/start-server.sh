#!/usr/bin/env bash
# Quick start: installs what is needed, builds, and runs morva on the simulated board in run/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
mkdir -p "$root/run"
[ -f "$root/run/comedi-driver.conf" ] || cp "$root/examples/comedi-driver.conf" "$root/run/"
cd "$root/run"
echo "morva: serving the simulated board on port ${MORVA_PORT:-3490} from $root/run (Ctrl-C stops it)"
exec "$root/build/server/morva" --simulate --port "${MORVA_PORT:-3490}" \
    --comedi-config /usr/sbin/comedi_config "$@"
