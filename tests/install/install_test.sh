#!/bin/sh
# Installs the build into a temporary DESTDIR and checks what a user gets:
# the two binaries, the manual page rendering without warnings, and a Debian
# package whose dependencies name the libraries the binaries use.
set -eu
build="$1"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
[ -x "$stage/usr/bin/kestravo" ] || fail "kestravo not installed"
[ -x "$stage/usr/bin/kestravo-preview" ] || fail "kestravo-preview not installed"
"$stage/usr/bin/kestravo-preview" --help | grep -q "Usage: kestravo-preview" \
  || fail "the installed preview tool's --help"

page="$stage/usr/share/man/man1/kestravo.1"
[ -f "$page" ] || fail "manual page not installed"
warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man page warnings: $warnings"
MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "KESTRAVO_PRINTER" || fail "man page text"

# The package: built by CPack into a scratch folder, its Depends read off it.
(cd "$build" && cpack -G DEB -B "$stage/deb" >/dev/null) || fail "cpack"
deb="$(ls "$stage"/deb/*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libtinfo6 zlib1g libstdc++6; do
  echo "$depends" | grep -q "$lib" || fail "package Depends lacks $lib: $depends"
done
dpkg-deb -c "$deb" | grep -q "usr/share/man/man1/kestravo.1" || fail "package lacks the man page"
echo "installed and packaged: $depends"
