#!/bin/sh
# The guest's first process: mounts what the printer drivers need, loads
# them, makes a USB printer out of the gadget drivers, then runs the
# scenarios that the kernel command line names and powers the machine off.
export PATH=/bin
# The kernel's boot messages are on the console log for a guest that fails;
# from here on only errors and worse, so that the runner's lines stay whole.
dmesg -n 4
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /tmp
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
for module in usb-common roles usbcore configfs udc-core libcomposite usb_f_printer dummy_hcd \
              usblp parport parport_pc lp; do
  insmod "/modules/$module.ko" || echo "vm: cannot load $module"
done
mount -t configfs configfs /sys/kernel/config

# The USB printer: one configuration holding the printer function, its
# queue one request long so that the function's buffer holds one transfer.
gadget=/sys/kernel/config/usb_gadget/printer
mkdir -p "$gadget/strings/0x409" "$gadget/configs/c.1" "$gadget/functions/printer.usb0"
echo 0x1d6b > "$gadget/idVendor"
echo 0x0104 > "$gadget/idProduct"
echo "Test" > "$gadget/strings/0x409/manufacturer"
echo "Dot matrix" > "$gadget/strings/0x409/product"
echo 1 > "$gadget/functions/printer.usb0/q_len"
echo "MFG:Test;MDL:Dot matrix;CMD:ESCP;CLS:PRINTER;" > "$gadget/functions/printer.usb0/pnp_string"
ln -s "$gadget/functions/printer.usb0" "$gadget/configs/c.1/"
echo dummy_udc.0 > "$gadget/UDC"

group=""
for word in $(cat /proc/cmdline); do
  case "$word" in vmgroup=*) group="${word#vmgroup=}" ;; esac
done
echo "vm: booted, group $group"
# The runner waits for the printer nodes itself; its lines go to the serial
# console, where the host reads them.
/scenarios --group "$group" --gadget "$gadget" || true
poweroff -f
