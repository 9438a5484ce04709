#!/usr/bin/env bash
# Installs every package the build, the tests and the plug-ins need (Debian 12). Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev googletest
  libcomedi-dev libcomedi0
  umockdev libumockdev-dev
  kmod util-linux procps curl groff-base
  wget apache2-utils wrk
  clang libclang-rt-14-dev
  scilab-cli scilab-full-bin scilab-include
  chromium fonts-dejavu-core python3-pytest python3-prometheus-client prometheus python3-numpy
  python3 python3-setuptools python3-venv
  dpkg-dev debhelper dh-python fakeroot lintian logrotate
)
# The browser tests and the HTTP client tests run on Node.js; the machine's own is used when
# there is one. wget and curl are clients of the HTTP client tests, ab and wrk of morva-bench.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
# The Python client needs nothing beyond the standard library; NumPy (python3-numpy) and
# matplotlib (python3-matplotlib) are used when present. NumPy is installed for the tests, which
# check acquisition's values as NumPy arrays and (with NumPy hidden) as array('d').

# prometheus: its promtool checks the HTTP port's /metrics; the Prometheus server that comes with
# it is not needed and is not left running.

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
    "${sudo_cmd[@]}" systemctl disable --now prometheus.service >/dev/null 2>&1 || true
  fi
fi

# The browser tests' driver, pinned in tests/server/http/browser/package-lock.json.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -d "$root/tests/server/http/browser/node_modules/playwright-core" ]; then
  (cd "$root/tests/server/http/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
