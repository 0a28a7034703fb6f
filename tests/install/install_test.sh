#!/bin/sh
# Installs the build into a temporary DESTDIR and checks what a user gets:
# the two binaries, the compressed manual pages rendering without warnings,
# and the Debian package (built by dpkg-buildpackage from this tree, without
# its tests): its fields, its dependencies (the libraries the binaries use;
# the CUPS client library, which is loaded only for a queue, recommended at
# the version its symbols file gives), its files and their modes, and no
# lintian finding.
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

# The manual pages are clean for mandoc and groff too, and no line of their
# sources is longer than 80 bytes.
repo="$(cd "$(dirname "$0")/../.." && pwd)"
for page in "$repo"/docs/*.1; do
  lint="$(mandoc -T lint "$page" 2>&1 || true)"
  [ -z "$lint" ] || fail "mandoc -T lint $page: $lint"
  lint="$(groff -ww -z -man -Tutf8 "$page" 2>&1)"
  [ -z "$lint" ] || fail "groff -ww $page: $lint"
  long="$(awk 'length > 80 {print FILENAME ":" FNR ": " length " bytes"}' "$page")"
  [ -z "$long" ] || fail "lines over 80 bytes: $long"
done

# The dlopen'd libraries' dependency fails the build when a function is not
# in the library's symbols file.
printf 'libcups.so.2 %s KESTRAVO_NO_SUCH\n' "$stage/table.h" >"$stage/dlopen-libraries"
printf '#define KESTRAVO_NO_SUCH(X) \\\n  X(cupsGetDests2) \\\n  X(cupsNoSuchFunction)\n' >"$stage/table.h"
why="$(cd "$repo" && debian/dlopen-depends "$stage/dlopen-libraries" 2>&1)" \
  && fail "a function missing from the symbols file was accepted: $why"
echo "$why" | grep -q "has no cupsNoSuchFunction" || fail "the missing function's error: $why"

# The package, built without its tests into a scratch folder.
DEB_BUILD_OPTIONS="nocheck parallel=${JOBS:-4}" "$repo/scripts/build-deb" "$stage/deb" -us -uc -b -Pnocheck \
  >"$stage/deb.log" 2>&1 || { tail -30 "$stage/deb.log" >&2; fail "dpkg-buildpackage"; }
deb="$(ls "$stage"/deb/kestravo_*.deb)"
field() { dpkg-deb -f "$deb" "$1"; }
depends="$(field Depends)"
for lib in libtinfo6 zlib1g libstdc++6; do
  echo "$depends" | grep -q "$lib" || fail "package Depends lacks $lib: $depends"
done
echo "$depends" | grep -q -e libcups -e libchafa \
  && fail "a library loaded at first use is a Depends, not a Recommends: $depends"
# The libraries loaded at first use, each at the newest version its symbols
# file gives for the functions of its table (httpConnect2: 1.7.0).
[ "$(field Recommends)" = "libcups2 (>= 1.7.0), libcupsimage2 (>= 1.6.2), libchafa0 (>= 1.6.0)" ] \
  || fail "package Recommends is \"$(field Recommends)\""
[ "$(field Suggests)" = "cups-client" ] || fail "package Suggests is not cups-client"
[ "$(field Section)" = "utils" ] || fail "package Section is \"$(field Section)\""
[ "$(field Multi-Arch)" = "foreign" ] || fail "package Multi-Arch is \"$(field Multi-Arch)\""
field Description | grep -q "80x24" || fail "the description does not say 80x24"
# The CUPS client library is loaded when a queue is used, not at every start.
objdump -p "$build/kestravo" | grep NEEDED | grep -q libcups && fail "kestravo loads libcups at start"
# libchafa is loaded when a picture is drawn in the terminal, by the preview
# alone.
objdump -p "$build/kestravo" | grep NEEDED | grep -q -e libchafa -e libglib && fail "kestravo loads libchafa at start"
objdump -p "$build/kestravo-preview" | grep NEEDED | grep -q -e libchafa -e libglib \
  && fail "kestravo-preview loads libchafa at start"
# Nor is the page maker (and zlib with it), which the program finds from its
# own folder.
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
# The files: the user's README (not the developers' README.md), the
# changelog and the copyright file; every folder 0755 and every file 0644 or
# 0755 whatever the umask, owned by root.
contents="$(dpkg-deb -c "$deb")"
for file in usr/bin/kestravo usr/bin/kestravo-preview usr/share/man/man1/kestravo.1.gz \
            usr/share/man/man1/kestravo-preview.1.gz usr/share/doc/kestravo/README \
            usr/share/doc/kestravo/changelog.gz usr/share/doc/kestravo/copyright; do
  echo "$contents" | grep -q " \./$file\$" || fail "package lacks $file"
done
echo "$contents" | grep -q "README.md" && fail "package has the developers' README.md"
odd="$(echo "$contents" | awk '$2 != "root/root" || ($1 !~ /^d/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x") || ($1 ~ /^d/ && $1 != "drwxr-xr-x")')"
[ -z "$odd" ] || fail "package entries with other modes or owners: $odd"
# lintian, every tag shown (pedantic and experimental ones, the information
# tags included): any one fails, overrides aside.
if command -v lintian >/dev/null 2>&1; then
  findings="$(lintian -EvIL +pedantic "$deb" 2>/dev/null)" || fail "lintian failed or found errors: $findings"
  findings="$(echo "$findings" | grep -v '^N: ' || true)"
  [ -z "$findings" ] || fail "lintian findings:
$findings"
  echo "lintian: no findings"
else
  echo "lintian is not installed (scripts/install-deps --test installs it): the package is not checked"
fi
echo "installed and packaged: Depends: $depends; Recommends: $(field Recommends)"
