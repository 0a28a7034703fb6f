#!/bin/sh
# Runs the printer driver scenarios on the kernel's own usblp, lp and 8250
# serial drivers:
# boots one small QEMU guest per group of scenarios, side by side, each from
# an initramfs holding busybox, the driver modules, the program and the
# scenario runner (tests/vm/scenarios.cpp), and reads their serial consoles.
#
#   tests/vm/run-guests.sh WORK_DIR PROGRAM SCENARIO_RUNNER
#
# WORK_DIR keeps the kernel package (fetched with apt-get download once and
# unpacked with dpkg-deb, never installed), the initramfs and each guest's
# console log. Fails, never skips: when QEMU, busybox or the kernel cannot be
# had it says why. A guest that does not boot or does not finish in time is
# killed and its console log printed.
#
# KESTRAVO_VM_ACCEL picks QEMU's accelerator (tcg unless set; kvm only where
# it really boots). KESTRAVO_VM_GUEST_SECONDS bounds one guest (180).
# KESTRAVO_VM_GROUPS runs only the groups it names (all by default).
set -eu

[ $# -eq 3 ] || { echo "usage: $0 WORK_DIR PROGRAM SCENARIO_RUNNER" >&2; exit 2; }
work="$1"
program="$2"
runner="$3"
here="$(cd "$(dirname "$0")" && pwd)"
accel="${KESTRAVO_VM_ACCEL:-tcg}"
guest_seconds="${KESTRAVO_VM_GUEST_SECONDS:-180}"
started="$(date +%s)"

fail() {
  echo "vm: FAIL: $*" >&2
  exit 1
}

mkdir -p "$work"
work="$(cd "$work" && pwd)"

# --- What the rig needs on the host ---------------------------------------
command -v qemu-system-x86_64 >/dev/null 2>&1 ||
  fail "qemu-system-x86_64 is not installed (scripts/install-deps --test installs qemu-system-x86)"
qemu-system-x86_64 --version >/dev/null 2>&1 || fail "qemu-system-x86_64 does not run"
busybox=/bin/busybox
[ -x "$busybox" ] || fail "$busybox is missing (scripts/install-deps --test installs busybox-static)"
ldd "$busybox" >/dev/null 2>&1 &&
  fail "$busybox is linked dynamically: the guest needs busybox-static"
for tool in cpio gzip dpkg-deb apt-get ldd timeout; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed"
done

# --- The kernel: Debian's package, fetched once per build folder ----------
kernel="$work/kernel"
if [ ! -f "$kernel/ready" ]; then
  rm -rf "$kernel"
  mkdir -p "$kernel/debs"
  (cd "$kernel/debs" && apt-get download -q linux-image-amd64 >"$kernel/download.log" 2>&1) ||
    fail "apt-get download linux-image-amd64 failed: $(tail -3 "$kernel/download.log")"
  # The meta package names the real one, e.g. "linux-image-6.1.0-59-amd64 (= 6.1.195-1)".
  depends="$(dpkg-deb -f "$kernel"/debs/linux-image-amd64_*.deb Depends)"
  image="${depends%% *}"
  version="$(echo "$depends" | sed -n 's/^[^(]*(= \([^)]*\)).*/\1/p')"
  (cd "$kernel/debs" && apt-get download -q "$image${version:+=$version}" >>"$kernel/download.log" 2>&1) ||
    fail "apt-get download $image failed: $(tail -3 "$kernel/download.log")"
  dpkg-deb -x "$kernel"/debs/"$image"_*.deb "$kernel/root" || fail "dpkg-deb -x $image failed"
  rm -f "$kernel"/debs/*.deb
  touch "$kernel/ready"
fi
vmlinuz="$(ls "$kernel"/root/boot/vmlinuz-* 2>/dev/null | head -1)"
[ -n "$vmlinuz" ] || fail "no vmlinuz in the kernel package"
modules="$(ls -d "$kernel"/root/lib/modules/*/kernel | head -1)"

# --- The initramfs ---------------------------------------------------------
stage="$work/initramfs"
rm -rf "$stage"
mkdir -p "$stage/bin" "$stage/modules" "$stage/proc" "$stage/sys" "$stage/dev" "$stage/tmp" \
  "$stage/lib/terminfo/x"
cp "$busybox" "$stage/bin/busybox"
for applet in sh mount insmod mkdir ln ls cat sleep poweroff echo dmesg; do
  ln -s busybox "$stage/bin/$applet"
done
for module in usb-common roles usbcore configfs udc-core libcomposite usb_f_printer dummy_hcd \
  usblp parport parport_pc lp; do
  file="$(find "$modules" -name "$module.ko*" | head -1)"
  [ -n "$file" ] || fail "the kernel package has no module $module"
  case "$file" in
    *.ko) cp "$file" "$stage/modules/$module.ko" ;;
    *.ko.xz) xz -dc "$file" >"$stage/modules/$module.ko" ;;
    *.ko.zst) zstd -qdc "$file" >"$stage/modules/$module.ko" ;;
    *.ko.gz) gzip -dc "$file" >"$stage/modules/$module.ko" ;;
    *) fail "cannot unpack $file" ;;
  esac
done
cp "$here/guest-init.sh" "$stage/init"
chmod 755 "$stage/init"
cp "$program" "$stage/kestravo"
cp "$runner" "$stage/scenarios"
# The shared libraries both programs need, at the paths where ldd found them.
for binary in "$program" "$runner"; do
  ldd "$binary" | awk '/=> \// { print $3 } /^[[:space:]]*\// { print $1 }'
done | sort -u | while read -r library; do
  mkdir -p "$stage$(dirname "$library")"
  cp -L "$library" "$stage$library"
done
# The terminal the scenario runner emulates.
terminfo="$(ls /lib/terminfo/x/xterm-256color /usr/share/terminfo/x/xterm-256color 2>/dev/null | head -1)"
[ -n "$terminfo" ] || fail "no terminfo entry for xterm-256color (ncurses-base)"
cp "$terminfo" "$stage/lib/terminfo/x/xterm-256color"
(cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initramfs.cpio.gz") ||
  fail "cannot pack the initramfs"

# --- The guests, side by side ------------------------------------------------
groups="$("$runner" --list)" || fail "the scenario runner does not list its groups"
groups="${KESTRAVO_VM_GROUPS:-$groups}"
logs="$work/logs"
rm -rf "$logs"
mkdir -p "$logs"
# The parallel port's character device is a pair of FIFOs, and so is the
# second serial line's; a relay on the host (cat) copies what lp printed to
# the serial line, so that what the guest reads on ttyS1 is what the parallel
# printer got. (A socket between the two would fill after a few hundred
# one-byte writes and stop the machine: the parallel port writes each byte
# with the machine held.)
fifos="$(mktemp -d /tmp/kestravo-vm-XXXXXX)"
trap 'rm -rf "$fifos"' EXIT INT TERM
# The third serial line (ttyS2) is the serial printer's: the guest puts its
# UART in loopback, so it needs no character device here.
for group in $groups; do
  mkfifo "$fifos/$group-parallel.in" "$fifos/$group-parallel.out" \
    "$fifos/$group-loopback.in" "$fifos/$group-loopback.out"
  cat "$fifos/$group-parallel.out" >"$fifos/$group-loopback.in" &
  echo "$!" >"$logs/$group.relay"
  timeout -k 5 "$guest_seconds" qemu-system-x86_64 -accel "$accel" -M pc -m 256 -smp 1 \
    -nodefaults -display none -no-reboot \
    -kernel "$vmlinuz" -initrd "$work/initramfs.cpio.gz" \
    -append "console=ttyS0 panic=-1 vmgroup=$group" \
    -serial "file:$logs/$group.console" \
    -chardev "pipe,id=parallel,path=$fifos/$group-parallel" \
    -chardev "pipe,id=loopback,path=$fifos/$group-loopback" \
    -parallel chardev:parallel -serial chardev:loopback -serial null \
    >"$logs/$group.qemu" 2>&1 &
  echo "$!" >"$logs/$group.pid"
done

status=0
for group in $groups; do
  guest_status=0
  wait "$(cat "$logs/$group.pid")" || guest_status=$?
  # The relay ends with the guest; one still waiting for it to open its
  # FIFOs (a guest that never started) is ended here.
  kill "$(cat "$logs/$group.relay")" 2>/dev/null || true
  console="$logs/$group.console"
  grep '^vm: ' "$console" 2>/dev/null | grep -v '^vm: booted' || true
  if ! grep -q '^vm: [0-9]* passed, [0-9]* failed' "$console" 2>/dev/null; then
    status=1
    if [ "$guest_status" -eq 124 ] || [ "$guest_status" -eq 137 ]; then
      echo "vm: FAIL guest $group did not finish within $guest_seconds s; its console:"
    else
      echo "vm: FAIL guest $group ended without its results (status $guest_status); its console:"
    fi
    if [ -s "$console" ]; then sed 's/^/    /' "$console"; else echo "    (no console output)"; fi
    sed 's/^/    qemu: /' "$logs/$group.qemu"
  elif ! grep -q '^vm: [0-9]* passed, 0 failed' "$console"; then
    status=1
  fi
done
echo "vm: all guests done in $(($(date +%s) - started)) s (accelerator $accel)"
exit "$status"
