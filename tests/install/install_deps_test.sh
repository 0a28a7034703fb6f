#!/bin/sh
# scripts/install-deps against a stand-in dpkg-query and apt-get: a package
# whose triggers another apt is still running counts as installed, and a
# missing one is installed with a wait for the dpkg lock.
set -eu
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
# dpkg-query -W -f=... PACKAGE: the status named in $dir/status-PACKAGE, or
# "install ok installed".
cat > "$dir/bin/dpkg-query" <<'STUB'
#!/bin/sh
for last; do :; done
if [ -f "$STUB_DIR/status-$last" ]; then cat "$STUB_DIR/status-$last"; else printf 'install ok installed'; fi
STUB
printf '#!/bin/sh\necho "$*" >> "$STUB_DIR/apt-get.log"\n' > "$dir/bin/apt-get"
printf '#!/bin/sh\necho 0\n' > "$dir/bin/id"
chmod +x "$dir/bin/"*
export STUB_DIR="$dir" PATH="$dir/bin:$PATH"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Triggers pending or awaited, and a held package: nothing to install.
printf 'install ok triggers-pending' > "$dir/status-cmake"
printf 'install ok triggers-awaited' > "$dir/status-g++"
printf 'hold ok installed' > "$dir/status-make"
"$script" > "$dir/out" 2>&1 || fail "installed packages: exit $? ($(cat "$dir/out"))"
[ ! -e "$dir/apt-get.log" ] || fail "apt-get ran for installed packages: $(cat "$dir/apt-get.log")"

# Removed (config files left) and half-configured: installed, waiting for the lock.
printf 'deinstall ok config-files' > "$dir/status-zlib1g-dev"
printf 'install ok half-configured' > "$dir/status-libpng-dev"
"$script" > "$dir/out" 2>&1 || fail "missing packages: exit $? ($(cat "$dir/out"))"
grep -qx -- '-o DPkg::Lock::Timeout=900 install -y -q zlib1g-dev libpng-dev' "$dir/apt-get.log" ||
  fail "apt-get install: $(cat "$dir/apt-get.log" 2>/dev/null)"
grep -qx -- '-o DPkg::Lock::Timeout=900 update -q' "$dir/apt-get.log" ||
  fail "apt-get update: $(cat "$dir/apt-get.log" 2>/dev/null)"
[ "$failures" -eq 0 ] && echo "install-deps: all cases passed"
exit "$failures"
