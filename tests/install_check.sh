#!/bin/sh
# Installs the build into a scratch prefix, then checks the executable is in
# bin/ and that man renders the page from share/man/ without a warning.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/vellodar" || { echo "no bin/vellodar"; exit 1; }
warnings=$(MANWIDTH=80 man --warnings=all -M "$prefix/share/man" vellodar 2>&1 >"$prefix/page.txt")
if [ -n "$warnings" ]; then echo "man warned:"; echo "$warnings"; exit 1; fi
for section in NAME SYNOPSIS COMMANDS "NAME MATCHING" "STATUS LINES" "EXIT STATUS" "PLATFORM NOTES"; do
  grep -q "^$section" "$prefix/page.txt" || { echo "the page has no $section section"; exit 1; }
done
grep -q "error: CoreMIDI unavailable" "$prefix/page.txt" || { echo "the page lacks a status line"; exit 1; }
