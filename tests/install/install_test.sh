#!/bin/sh
# Installs the build into a temporary DESTDIR and checks what a user gets:
# the two binaries, the page module where the program looks for it, and the
# compressed manual pages rendering without warnings, each naming only its
# own program; and debian/dlopen-depends refusing a function that a
# library's symbols file lacks. The Debian package itself (its fields, its
# dependencies, its files and their modes, the libraries its binaries load
# at start, lintian) is checked by scripts/check-package, on the package
# that it builds.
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

# The page maker, which the program finds from its own folder.
from_bin="$(strings -a "$stage/usr/bin/kestravo" | sed -n 's|^/\(\.\./.*/kestravo/modules\)/$|\1|p' | head -n 1)"
[ -n "$from_bin" ] && [ -f "$stage/usr/bin/$from_bin/kestravo-page.so" ] \
  || fail "the page module is not where the program looks: usr/bin/${from_bin:-?}"

# Each manual page names only its own program.
for page in kestravo kestravo-preview; do
  name_line="$(MANWIDTH=80 man -l "$stage/usr/share/man/man1/$page.1.gz" 2>/dev/null | sed -n '/^NAME/{n;p;q}')"
  echo "$name_line" | grep -Eq "^ *$page +- " || fail "the NAME of $page.1 is \"$name_line\""
  names="$(echo "$name_line" | sed 's/ \{1,\}- .*//')"
  case "$names" in *,*) fail "the NAME of $page.1 lists more than $page: $name_line" ;; esac
done
echo "installed: the binaries, the page module and the manual pages"
