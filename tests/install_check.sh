#!/bin/sh
# Installs the build into a scratch prefix, then checks the executable is in
# bin/, the license (the project's LICENSE, given as the second argument) in
# share/doc/vellodar/, and that the manual page renders without a warning.
set -eu
build=$1
license=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/vellodar" || { echo "no bin/vellodar"; exit 1; }
cmp "$license" "$prefix/share/doc/vellodar/LICENSE" || { echo "share/doc/vellodar/LICENSE is not the project's LICENSE"; exit 1; }
# man-db (Linux) reports the formatter's warnings; mandoc (macOS 13 and later,
# and Linux where installed) lints the source. Each that is here must be
# quiet, and at least one must be here.
checked=
if man --help 2>&1 | grep -q -- --warnings; then
  warnings=$(MANWIDTH=80 man --warnings=all -M "$prefix/share/man" vellodar 2>&1 >"$prefix/page.txt")
  if [ -n "$warnings" ]; then echo "man warned:"; echo "$warnings"; exit 1; fi
  checked=1
fi
if command -v mandoc >/dev/null; then
  if ! warnings=$(mandoc -T lint -W warning "$prefix/share/man/man1/vellodar.1" 2>&1) || [ -n "$warnings" ]; then
    echo "mandoc warned:"; echo "$warnings"; exit 1
  fi
  [ -n "$checked" ] || mandoc -T ascii "$prefix/share/man/man1/vellodar.1" | col -b >"$prefix/page.txt"
  checked=1
fi
[ -n "$checked" ] || { echo "neither man-db nor mandoc is here to check the page"; exit 1; }
for section in NAME SYNOPSIS COMMANDS "NAME MATCHING" "STATUS LINES" "EXIT STATUS" "PLATFORM NOTES"; do
  grep -q "^$section" "$prefix/page.txt" || { echo "the page has no $section section"; exit 1; }
done
grep -q "error: CoreMIDI unavailable" "$prefix/page.txt" || { echo "the page lacks a status line"; exit 1; }
