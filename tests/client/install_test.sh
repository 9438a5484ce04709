#!/bin/sh
# Installs the questa component into a scratch prefix and builds a C program against it through
# pkg-config alone, the way a user of the installed library would.
set -eu
build_dir=$1
prefix=$(mktemp -d /tmp/questa-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --component questa --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libquesta.so.1' -printf '%h\n' | head -n 1)
test -n "$libdir" || { echo "libquesta.so.1 not installed"; exit 1; }
for f in libquesta.so libquesta.so.1 pkgconfig/questa.pc; do
    test -e "$libdir/$f" || { echo "missing $libdir/$f"; exit 1; }
done
test -f "$prefix/include/questa.h" || { echo "questa.h not installed"; exit 1; }
test -x "$prefix/bin/morva-call" || { echo "morva-call not installed"; exit 1; }
test -f "$prefix/share/man/man1/morva-call.1" || { echo "morva-call.1 not installed"; exit 1; }
soname=$(objdump -p "$libdir/libquesta.so" | awk '/SONAME/ {print $2}')
test "$soname" = "libquesta.so.1" || { echo "SONAME is '$soname'"; exit 1; }

# Nothing but the .pc file tells the compiler where the scratch prefix is.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs questa)
cat > "$prefix/use.c" <<'CEOF'
#include <questa.h>
#include <stdio.h>
int main(void) {
    char buf[QUESTA_BUFFER_SIZE];
    if (questaSetTimeout(250) != 0) return 1;
    remoteComediConfig("0", "boardA", "0x300", "5", buf);
    puts(buf);
    return 0;
}
CEOF
cc -std=c99 -Wall -Wextra -Werror -o "$prefix/use" "$prefix/use.c" $flags
out=$(LD_LIBRARY_PATH="$libdir" "$prefix/use")
test "$out" = "comedi_config/-v/0/boardA/0x300,5" || { echo "unexpected output '$out'"; exit 1; }

# The tree still works after it is moved: the .pc file finds it relative to itself.
mv "$prefix" "$prefix.moved"
prefix=$prefix.moved
libdir=$(find "$prefix" -name 'libquesta.so.1' -printf '%h\n' | head -n 1)
export PKG_CONFIG_PATH="$libdir/pkgconfig"
case "$(pkg-config --cflags questa)" in
    *"$prefix"*) ;;
    *) echo "pkg-config does not follow the moved tree"; exit 1 ;;
esac
echo "installed library, header, pkg-config file, morva-call and its manual page work"
