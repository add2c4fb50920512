#!/bin/sh
# Builds the Debian package with CPack, inspects it, runs lintian on it,
# unpacks it into a scratch root and runs the executable from there.
# Arguments: the build tree, the project's LICENSE, and the maintainer the
# build names when none is given, whose address lintian rejects (the only
# finding excused, and only while the package carries that maintainer).
set -eu
build=$1
license=$2
defaultMaintainer=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/vellodar_*.deb)
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/vellodar ./usr/share/man/man1/vellodar.1.gz ./usr/share/doc/vellodar/copyright ./usr/share/doc/vellodar/changelog.gz; do
  echo "$contents" | grep -q " $file\$" || { echo "the package lacks $file:"; echo "$contents"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libasound2 libicu; do
  echo "$depends" | grep -q "$library" || { echo "Depends lacks $library: $depends"; exit 1; }
done

# lintian exits 0 when clean and 2 when it found errors; anything else means
# it did not finish.
command -v lintian >/dev/null || { echo "lintian is not installed (scripts/deps installs it)"; exit 1; }
status=0
lintian "$deb" >"$work/lintian.log" 2>&1 || status=$?
[ "$status" = 0 ] || [ "$status" = 2 ] || { echo "lintian failed ($status):"; cat "$work/lintian.log"; exit 1; }
# The default maintainer signs the changelog too, so lintian reports its
# address twice: in the Maintainer field and in the changelog's signature.
maintainer=$(dpkg-deb -f "$deb" Maintainer)
excused=
if [ "$maintainer" = "$defaultMaintainer" ]; then
  excused=$(echo "$maintainer" | sed 's/.*<\(.*\)>$/\1/')
fi
findings=$(awk -v address="$excused" '
  address != "" && $0 == "E: vellodar: bogus-mail-host Maintainer " address { next }
  address != "" && index($0, "E: vellodar: bogus-mail-host-in-debian-changelog " address " (for version ") == 1 { next }
  /^[EW]: / { print }' "$work/lintian.log")
[ -z "$findings" ] || { echo "lintian found:"; echo "$findings"; exit 1; }

dpkg -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/vellodar
version=$("$work/root/usr/bin/vellodar" --version)
expected="vellodar $(dpkg-deb -f "$deb" Version)"
[ "$version" = "$expected" ] || { echo "installed --version says '$version', not '$expected'"; exit 1; }
zcat "$doc/changelog.gz" >"$work/changelog"
latest="vellodar $(dpkg-parsechangelog -l "$work/changelog" -S Version)"
[ "$latest" = "$expected" ] || { echo "the changelog's latest entry is $latest, the package is $expected"; exit 1; }

# The copyright file must parse as the machine-readable format and carry the
# license's full text for every file. python3-debian puts Debian's parser in
# the system's Python, which need not be the first python3 on PATH.
/usr/bin/python3 - "$doc/copyright" "$license" <<'PYTHON'
import sys
from debian.copyright import Copyright, NotMachineReadableError

with open(sys.argv[1], encoding="utf-8") as f:
    try:
        copyright = Copyright(f, strict=True)
    except NotMachineReadableError as error:
        sys.exit("the copyright file is not machine-readable: " + str(error))
files = copyright.find_files_paragraph("usr/bin/vellodar")
if files is None or files.license.synopsis != "Expat":
    sys.exit("the copyright file gives the executable no Expat (MIT) license")
if "the vellodar developers" not in files.copyright:
    sys.exit("the copyright file names not the vellodar developers: " + files.copyright)
words = lambda text: " ".join(text.split())
with open(sys.argv[2], encoding="utf-8") as f:
    license = words(f.read())
text = words(files.license.text)
if not text or not license.endswith(text):
    sys.exit("the copyright file's license text is not the end of LICENSE:\n" + files.license.text)
PYTHON
echo "$(basename "$deb"): Depends: $depends; lintian: $(grep -c '^[EW]: ' "$work/lintian.log" || true) excused"
