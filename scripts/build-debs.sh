#!/usr/bin/env bash
# Builds the Debian packages of morva from this source tree (debian/ and dpkg-buildpackage -b) and
# checks them with lintian. The packages, their .changes and .buildinfo and lintian's report
# (lintian.txt) land in build-debs/ (or OUT_DIR); the build itself runs in a copy of the tree
# under OUT_DIR/src, so the tree is left as it was.
#
# The version is the project's (project(... VERSION) in CMakeLists.txt); debian/changelog is
# written from it. Settings (environment): OUT_DIR; DEB_BUILD_OPTIONS (default "nocheck
# parallel=<cores>"); DEBFULLNAME and DEBEMAIL to name another maintainer; SKIP_LINTIAN=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${OUT_DIR:-$root/build-debs}

version=$(sed -n 's/^project(morva VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "build-debs: no project version in $root/CMakeLists.txt" >&2; exit 1; }
for tool in dpkg-buildpackage dh; do
  command -v "$tool" >/dev/null ||
    { echo "build-debs: $tool is missing: run bash scripts/install-deps.sh" >&2; exit 1; }
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$out/src/morva-$version
rm -rf "$out/src"
mkdir -p "$stage"

# The tree as it is now (uncommitted changes too), without what git ignores (build directories,
# run/, node_modules); outside a git checkout, the tree less those.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard --deduplicate |
     while IFS= read -r -d '' f; do
       if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
     done | tar --null -T - -cf -) | tar -xf - -C "$stage"
  commit=$(git -C "$root" rev-parse --short HEAD)
  git -C "$root" diff --quiet HEAD 2>/dev/null || commit="$commit with local changes"
  date=$(git -C "$root" log -1 --format=%aD)
else
  tar -C "$root" --exclude='./build*' --exclude=./run --exclude=node_modules \
      --exclude=__pycache__ -cf - . | tar -xf - -C "$stage"
  commit="a tree outside git"
  date=$(date -R)
fi

maintainer=$(sed -n 's/^Maintainer: //p' "$stage/debian/control")
if [ -n "${DEBFULLNAME:-}" ] && [ -n "${DEBEMAIL:-}" ]; then
  maintainer="$DEBFULLNAME <$DEBEMAIL>"
  sed -i "s/^Maintainer: .*/Maintainer: $maintainer/" "$stage/debian/control"
fi
cat >"$stage/debian/changelog" <<EOF
morva ($version) unstable; urgency=medium

  * Built from the source tree ($commit).

 -- $maintainer  $date
EOF

start=$SECONDS
echo "build-debs: building morva $version in $stage"
(cd "$stage" &&
   DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-"nocheck parallel=$(nproc)"} \
   dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1 ||
  { tail -n 60 "$out/build.log"; echo "build-debs: the build failed; see $out/build.log" >&2; exit 1; }
build_seconds=$((SECONDS - start))

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$out/src"/*.deb "$out/src"/*.changes "$out/src"/*.buildinfo "$out/"
changes=$out/morva_${version}_${arch}.changes
echo "build-debs: built in ${build_seconds} s:"
(cd "$out" && ls -1 ./*.deb | sed 's|^\./|  |')

if [ "${SKIP_LINTIAN:-0}" != 1 ]; then
  start=$SECONDS
  status=0
  # Tags (errors, warnings) go to lintian.txt; lintian's own remarks (e.g. on running as root)
  # are shown only when it fails.
  lintian --fail-on error "$changes" >"$out/lintian.txt" 2>"$out/lintian.err" || status=$?
  echo "build-debs: lintian ($((SECONDS - start)) s):"
  if [ -s "$out/lintian.txt" ]; then sed 's/^/  /' "$out/lintian.txt"; else echo "  no tags"; fi
  [ "$status" -eq 0 ] || sed 's/^/  /' "$out/lintian.err"
  [ "$status" -eq 0 ] || { echo "build-debs: lintian found errors" >&2; exit 1; }
fi
echo "build-debs: install all but the debug symbols (-dbgsym) with apt install ./NAME.deb ... from $out"
