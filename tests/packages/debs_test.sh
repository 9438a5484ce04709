#!/usr/bin/env bash
# The Debian packages, end to end on this machine: builds them (scripts/build-debs.sh, lintian
# included), installs them with dpkg, checks the installed files, the system user and its state
# directory, runs the installed server as its unit would (the packaged configuration, the
# simulated board, a free loopback port) and asks it through the installed morva-call, the Python
# package, a C program built with pkg-config questa and the Scilab toolbox; installs the same
# version again over an edited conffile; removes, purges, and checks that nothing is left.
#
# (A grep that only tests for a match reads all of its input here: with pipefail, "grep -q" can
# end a pipeline early and fail its writer.)
#
# Usage: debs_test.sh SOURCE_DIR WORK_DIR. Exits 77 (skipped) where it cannot run: not root,
# Debian's packaging tools missing, or morva packages already installed (they are not touched).
# DEBS_DIR=DIR takes the packages already built in DIR instead (when working on this test).
set -uo pipefail
src=$1
work=$2
packages=(morva libquesta1 libquesta-dev morva-client morva-dev python3-morva scilab-morva)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (dpkg -i)"
for tool in dpkg-buildpackage dh dh_python3 lintian; do
  command -v "$tool" >/dev/null || skip "$tool is missing (bash scripts/install-deps.sh)"
done
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -v '^not-installed$' >/dev/null; then
    skip "$p is already on this machine; the test leaves it alone"
  fi
done
getent passwd morva >/dev/null && skip "a user morva exists already"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step_start=$SECONDS
step() { echo "== $1 (after $((SECONDS - step_start)) s)"; }
expect_file() { [ -e "$1" ] || fail "$1 is missing"; }

# dpkg, waiting while another dpkg or apt holds the lock (other work on the same machine).
dpkg_run() {
  local out i
  for i in $(seq 90); do
    if out=$(dpkg "$@" </dev/null 2>&1); then
      printf '%s\n' "$out" >>"$work/dpkg.log"
      return 0
    fi
    printf '%s\n' "$out" >>"$work/dpkg.log"
    grep -qi 'lock' <<<"$out" || { printf '%s\n' "$out"; return 1; }
    sleep 2
  done
  echo "dpkg lock not released"
  return 1
}

server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null
  # Whatever happened above, the machine is left without the packages and their user.
  local p left=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -v '^not-installed$' >/dev/null &&
      left+=("$p")
  done
  [ ${#left[@]} -eq 0 ] || dpkg_run --purge "${left[@]}" >/dev/null
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work"

# Paths named after the system (compared before and after), and the device group's members.
watched() {
  find /etc /usr /var /opt /srv -xdev \( -iname '*morva*' -o -iname '*questa*' \) \
       -not -path '/var/lib/dpkg/*' -not -path '/var/cache/*' -not -path '/var/tmp/*' \
       2>/dev/null | sort
}
watched >"$work/before.txt"
getent group iocard >"$work/iocard-before.txt" || true
{ ldconfig -p | grep questa || true; } >"$work/ldcache-before.txt"

debs_dir=${DEBS_DIR:-$work/debs}
if [ -z "${DEBS_DIR:-}" ]; then
  step "building the packages"
  build_start=$SECONDS
  if ! OUT_DIR="$debs_dir" bash "$src/scripts/build-debs.sh" >"$work/build-debs.log" 2>&1; then
    tail -n 40 "$work/build-debs.log"
    fail "scripts/build-debs.sh failed (lintian errors included)"
    exit 1
  fi
  echo "   built and checked by lintian in $((SECONDS - build_start)) s"
fi
version=$(sed -n 's/^project(morva VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
debs=()
for p in "${packages[@]}"; do
  f=$(ls "$debs_dir/${p}_${version}_"*.deb 2>/dev/null)
  [ -n "$f" ] || { fail "no package $p"; continue; }
  debs+=("$f")
done
[ "$failures" -eq 0 ] || exit 1

step "installing with dpkg -i"
dpkg_run -i "${debs[@]}" || { fail "dpkg -i failed"; exit 1; }
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status} ${Version}' "$p")" = "install ok installed $version" ] ||
    fail "$p is not installed at $version"
done

for f in /usr/bin/morva /usr/share/man/man8/morva.8.gz /lib/systemd/system/morva.service \
         /etc/morva/morva.conf /etc/morva/comedi-driver.conf /etc/logrotate.d/morva \
         "/usr/lib/$multiarch/libquesta.so.1" "/usr/lib/$multiarch/libquesta.so" \
         "/usr/lib/$multiarch/pkgconfig/questa.pc" /usr/include/questa.h \
         /usr/bin/morva-call /usr/share/man/man1/morva-call.1.gz \
         "/usr/lib/$multiarch/morva/objects/executor.o" /usr/include/strip_space.h \
         /usr/lib/python3/dist-packages/morva/__init__.py \
         /usr/share/scilab/contrib/morva/loader.sce "/usr/lib/$multiarch/morva/libtarnel.so" \
         "/usr/lib/$multiarch/morva/libsorrel.so" "/usr/lib/$multiarch/morva/libmorva_blocks.so"; do
  expect_file "$f"
done
conffiles=$(dpkg-query -W -f='${Conffiles}' morva | awk '{print $1}' | sort | tr '\n' ' ')
[ "$conffiles" = "/etc/logrotate.d/morva /etc/morva/comedi-driver.conf /etc/morva/morva.conf " ] ||
  fail "conffiles of morva: $conffiles"
ldconfig -p | grep -E "libquesta\.so\.1 .*=> (/usr)?/lib/$multiarch/libquesta\.so\.1$" >/dev/null ||
  fail "libquesta.so.1 is not in the dynamic linker's cache (ldconfig trigger)"
[ "$(/usr/bin/morva --version)" = "morva $version" ] || fail "morva --version: $(/usr/bin/morva --version)"
[ "$(/usr/bin/morva-call --version)" = "morva-call $version" ] || fail "morva-call --version"
/usr/bin/morva --config /etc/morva/morva.conf --check-config >/dev/null 2>&1 ||
  fail "the packaged configuration is refused"
grep -q '^#user = morva$' /etc/morva/morva.conf || fail "the configuration does not name the user morva"

# The system user, its group and state directory, the unit enabled and not started.
entry=$(getent passwd morva) || fail "no user morva"
IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
[ "$uid" -lt 1000 ] || fail "morva is not a system user (uid $uid)"
[ "$home" = /var/lib/morva ] || fail "morva's home is $home"
[ "$shell" = /usr/sbin/nologin ] || fail "morva's shell is $shell"
id -nG morva | tr ' ' '\n' | grep -x iocard >/dev/null || fail "morva is not in the group iocard"
[ "$(stat -c '%U:%G %a' /var/lib/morva)" = "morva:morva 750" ] ||
  fail "/var/lib/morva is $(stat -c '%U:%G %a' /var/lib/morva)"
[ "$(readlink /var/lib/morva/comedi-driver.conf)" = /etc/morva/comedi-driver.conf ] ||
  fail "the state directory does not lead to the packaged driver table"
[ -L /etc/systemd/system/multi-user.target.wants/morva.service ] || fail "the unit is not enabled"
pgrep -f '^/usr/bin/morva( |$)' >/dev/null && fail "a morva server runs after the install"

step "running the installed server as its unit does"
unit=/lib/systemd/system/morva.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
directory=$(sed -n 's/^WorkingDirectory=//p' "$unit")
[ "$exec_start" = "/usr/bin/morva --config /etc/morva/morva.conf --user morva" ] ||
  fail "ExecStart=$exec_start"
read -r -a command <<<"$exec_start"
(cd "$directory" && exec "${command[@]}" --simulate --listen 127.0.0.1 --port 0 \
   >"$work/server.txt" 2>&1) &
server=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/^morva: listening on port \([0-9]*\)$/\1/p' "$work/server.txt")
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then
  cat "$work/server.txt"
  fail "the installed server did not start"
  exit 1
fi

reply=$(QUESTA_QUIET=1 /usr/bin/morva-call "127.0.0.1:$port" comedi_open 0 2>"$work/call.err") ||
  fail "morva-call: $(cat "$work/call.err")"
[ "$reply" = "Comedi input opened successfully" ] || fail "morva-call answered: $reply"
grep -q "^IN~127.0.0.1~" /var/lib/morva/log.txt || fail "no traffic log in the state directory"

# Channel 6 of the simulated board holds 2.5 V.
(cd / && env -u PYTHONPATH /usr/bin/python3 -c "
import sys, morva
assert morva.__file__ == '/usr/lib/python3/dist-packages/morva/__init__.py', morva.__file__
assert morva.__version__ == sys.argv[2], morva.__version__
client = morva.Client('127.0.0.1', int(sys.argv[1]))
client.open(0)
value = client.read_phys(0, 6, 0)
assert abs(value - 2.5) < 0.01, value
" "$port" "$version") >"$work/python.txt" 2>&1 || fail "python3-morva: $(cat "$work/python.txt")"

cat >"$work/read.c" <<'EOF'
#include <questa.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
    char reply[QUESTA_BUFFER_SIZE], msg[QUESTA_BUFFER_SIZE];
    int fd = connectToServer(argv[1]);
    if (fd <= 0 || clientSender(fd, "comedi_data_read_phys/0/0/6/0") < 0) return 2;
    int got = clientReceiver(fd, reply);
    close(fd);
    if (got != 1 || checkCmdStatus(reply, msg) != 0) return 3;
    printf("%s\n", msg);
    return argc == 2 ? 0 : 4;
}
EOF
if cc -Wall -Werror -o "$work/read" "$work/read.c" $(pkg-config --cflags --libs questa) \
      2>"$work/cc.txt"; then
  value=$(QUESTA_QUIET=1 "$work/read" "127.0.0.1:$port" 2>&1)
  [[ $value == 2.5* || $value == 2.49* ]] || fail "the C program read: $value"
  ldd "$work/read" >"$work/ldd.txt" 2>&1
  grep -E "libquesta\.so\.1 => (/usr)?/lib/$multiarch/libquesta\.so\.1 " "$work/ldd.txt" >/dev/null ||
    fail "the C program does not use the installed libquesta: $(cat "$work/ldd.txt")"
else
  fail "a C program does not build with pkg-config questa: $(cat "$work/cc.txt")"
fi

cat >"$work/toolbox.sce" <<EOF
exec(SCI + "/contrib/morva/loader.sce", -1);
v = morva_read("127.0.0.1:$port", 0, 6, 0);
mputl(msprintf("%.3f %d", v, isdef("MORVA_AI")), "$work/toolbox.txt");
EOF
QUESTA_QUIET=1 timeout 120 scilab-cli -nb -nwni -quit -f "$work/toolbox.sce" \
  >"$work/scilab.txt" 2>&1 || fail "the Scilab toolbox: $(tail -n 20 "$work/scilab.txt")"
[ "$(cat "$work/toolbox.txt" 2>/dev/null)" = "2.500 1" ] ||
  fail "the Scilab toolbox read: $(cat "$work/toolbox.txt" 2>/dev/null)"

kill "$server"
wait "$server" 2>/dev/null
server=

if command -v logrotate >/dev/null; then
  logrotate -d /etc/logrotate.d/morva >"$work/logrotate.txt" 2>&1 ||
    fail "logrotate refuses the packaged file: $(cat "$work/logrotate.txt")"
  grep -qi '^error' "$work/logrotate.txt" && fail "logrotate: $(grep -i '^error' "$work/logrotate.txt")"
fi

step "installing the same version again over an edited configuration"
sed -i 's/^read-only = no$/read-only = yes/' /etc/morva/morva.conf
echo "lab1:ni_pcimio:pci-6221" >>/etc/morva/comedi-driver.conf
uid_before=$(id -u morva)
dpkg_run -i "${debs[@]}" || fail "dpkg -i over the installed packages failed"
grep -q '^read-only = yes$' /etc/morva/morva.conf || fail "the edit of morva.conf was lost"
grep -q '^lab1:' /etc/morva/comedi-driver.conf || fail "the edit of the driver table was lost"
ls /etc/morva /etc/logrotate.d | grep 'dpkg-' >/dev/null && fail "dpkg left files beside the conffiles"
[ "$(id -u morva)" = "$uid_before" ] || fail "the user morva was made again"
[ -e /var/lib/morva/log.txt ] || fail "the traffic log went with the upgrade"

step "removing"
dpkg_run --remove "${packages[@]}" || fail "dpkg --remove failed"
for f in /usr/bin/morva /usr/bin/morva-call "/usr/lib/$multiarch/libquesta.so.1" \
         /usr/lib/python3/dist-packages/morva /usr/share/scilab/contrib/morva; do
  [ -e "$f" ] && fail "$f is still there after removal"
done
[ "$(dpkg-query -W -f='${db:Status-Status}' morva)" = config-files ] ||
  fail "morva's configuration did not stay after removal"
grep -q '^read-only = yes$' /etc/morva/morva.conf || fail "the configuration went with the removal"

step "purging"
dpkg_run --purge "${packages[@]}" || fail "dpkg --purge failed"
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -v '^not-installed$' >/dev/null &&
    fail "$p is still known to dpkg: $(dpkg-query -W -f='${db:Status-Status}' "$p")"
done
getent passwd morva >/dev/null && fail "the user morva is still there"
getent group morva >/dev/null && fail "the group morva is still there"
getent group iocard | diff -q - "$work/iocard-before.txt" >/dev/null ||
  fail "the group iocard changed: $(getent group iocard)"
{ ldconfig -p | grep questa || true; } | diff -q - "$work/ldcache-before.txt" >/dev/null ||
  fail "the dynamic linker's cache still names libquesta: $(ldconfig -p | grep questa)"
watched >"$work/after.txt"
if ! diff "$work/before.txt" "$work/after.txt" >"$work/left.txt"; then
  fail "left behind or lost: $(cat "$work/left.txt")"
fi

echo "== done in $((SECONDS - step_start)) s"
if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all checks passed"
