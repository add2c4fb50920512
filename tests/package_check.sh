#!/bin/sh
# Builds the Debian package with CPack, inspects it, unpacks it into a
# scratch root and runs the executable from there.
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/vellodar_*.deb)
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/vellodar ./usr/share/man/man1/vellodar.1; do
  echo "$contents" | grep -q " $file\$" || { echo "the package lacks $file:"; echo "$contents"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libasound2 libicu; do
  echo "$depends" | grep -q "$library" || { echo "Depends lacks $library: $depends"; exit 1; }
done
dpkg -x "$deb" "$work/root"
version=$("$work/root/usr/bin/vellodar" --version)
expected="vellodar $(dpkg-deb -f "$deb" Version)"
[ "$version" = "$expected" ] || { echo "installed --version says '$version', not '$expected'"; exit 1; }
echo "$(basename "$deb"): Depends: $depends"
