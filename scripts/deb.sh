#!/usr/bin/env bash
# Builds the Debian packages the Debian way (dpkg-buildpackage with the
# debian/ folder), after installing what the build needs with apt-get:
#   ostrel-ebs-restore-tool_VERSION_ARCH.deb (+ its -dbgsym package)
#   ostrel-ec2-sandbox_VERSION_ARCH.deb      (+ its -dbgsym package)
# usage  scripts/deb.sh [OUT_DIR]   (default: build-deb, ignored by git)
#
# The build runs in a copy of the source under OUT_DIR, so nothing it leaves
# behind lands among the tracked files. Ends non-zero when lintian reports an
# error.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$repo/build-deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=${JOBS:-$(nproc)}

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
tools=(dpkg-dev debhelper lintian)
missing=()
for p in "${tools[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  updated=1
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if ! (cd "$repo" && dpkg-checkbuilddeps >/dev/null 2>&1); then
  echo "Installing the build dependencies of debian/control"
  [ $updated -eq 1 ] || $sudo apt-get update -qq
  $sudo apt-get build-dep -y -qq --no-install-recommends "$repo"
fi

version=$(cd "$repo" && dpkg-parsechangelog -S Version)
upstream=${version%-*}
src="$out/src/ostrel-ebs-restore-tool-$upstream"
rm -rf "$out/src"
mkdir -p "$src"
# The files git knows (tracked, or new and not ignored), as they are now;
# without git, the tree less its build folders.
if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -C "$src" -xf -
else
  tar -C "$repo" --exclude='./build*' --exclude='./obj-*' --exclude='./.git' -cf - . |
    tar -C "$src" -xf -
fi

echo "== dpkg-buildpackage ostrel-ebs-restore-tool $version"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -us -uc -b)

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
changes="$out/src/ostrel-ebs-restore-tool_${version}_${arch}.changes"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$out"/src/*.deb "$out"/src/*.buildinfo "$changes" "$out/"
rm -rf "$out/src"
changes="$out/$(basename "$changes")"

status=0
if command -v lintian >/dev/null 2>&1; then
  echo "== lintian"
  lintian --fail-on error "$changes" || status=$?
fi
echo "Packages in $out:"
(cd "$out" && ls -1 ./*.deb)
exit "$status"
