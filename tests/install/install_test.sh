#!/bin/sh
# Installs the build into a temporary DESTDIR and checks what a user gets:
# the two binaries, the compressed manual pages rendering without warnings,
# and a Debian package whose dependencies name the libraries the binaries use
# and in which lintian, when installed, finds nothing.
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

pages="$(ls "$stage"/usr/share/man/man1/*.1.gz 2>/dev/null || true)"
[ -f "$stage/usr/share/man/man1/kestravo.1.gz" ] || fail "manual page not installed: ${pages:-none}"
for page in $pages; do
  warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man page warnings in $page: $warnings"
done
MANWIDTH=80 man -l "$stage/usr/share/man/man1/kestravo.1.gz" 2>/dev/null | grep -q "KESTRAVO_PRINTER" \
  || fail "man page text"

# The package: built by CPack into a scratch folder, its Depends read off it.
(cd "$build" && cpack -G DEB -B "$stage/deb" >/dev/null) || fail "cpack"
deb="$(ls "$stage"/deb/*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libtinfo6 libcups2 libcupsimage2 zlib1g libstdc++6; do
  echo "$depends" | grep -q "$lib" || fail "package Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Suggests)" = "cups-client" ] || fail "package Suggests is not cups-client"
# The CUPS client library is loaded when a queue is used, not at every start;
# nor is the page maker (and zlib with it), which the program finds from its
# own folder.
objdump -p "$build/kestravo" | grep NEEDED | grep -q libcups && fail "kestravo loads libcups at start"
objdump -p "$build/kestravo" | grep NEEDED | grep -q libz && fail "kestravo loads zlib at start"
from_bin="$(strings -a "$stage/usr/bin/kestravo" | sed -n 's|^/\(\.\./.*/kestravo/modules\)/$|\1|p' | head -n 1)"
[ -n "$from_bin" ] && [ -f "$stage/usr/bin/$from_bin/kestravo-page.so" ] \
  || fail "the page module is not where the program looks: usr/bin/${from_bin:-?}"
dpkg-deb -c "$deb" | grep "kestravo/modules/kestravo-page.so" >/dev/null || fail "package lacks the page module"
# Each manual page names only its own program.
for page in kestravo kestravo-preview; do
  name_line="$(MANWIDTH=80 man -l "$stage/usr/share/man/man1/$page.1.gz" 2>/dev/null | sed -n '/^NAME/{n;p;q}')"
  echo "$name_line" | grep -Eq "^ *$page +- " || fail "the NAME of $page.1 is \"$name_line\""
  names="$(echo "$name_line" | sed 's/ \{1,\}- .*//')"
  case "$names" in *,*) fail "the NAME of $page.1 lists more than $page: $name_line" ;; esac
done
dpkg-deb -c "$deb" | grep -q "usr/share/man/man1/kestravo.1.gz" || fail "package lacks the man page"
# lintian's errors and warnings (the default display): any one fails.
if command -v lintian >/dev/null 2>&1; then
  findings="$(lintian "$deb" 2>/dev/null)" || fail "lintian failed or found errors: $findings"
  [ -z "$findings" ] || fail "lintian findings:
$findings"
  echo "lintian: no findings"
else
  echo "lintian is not installed (scripts/install-deps --test installs it): the package is not checked"
fi
echo "installed and packaged: $depends"
