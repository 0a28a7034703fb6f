#include "support/ipp_everywhere_printer.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/child_process.h"
#include "support/folder_wait.h"
#include "support/server_setup.h"

namespace kestravo::test_support {

namespace {

// A system bus of the printer's own: anyone may own and call anything.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@ROOT@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

constexpr const char* kAvahiConfig = R"([server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[publish]
publish-hinfo=no
publish-workstation=no
[wide-area]
enable-wide-area=no
)";

// The printer's print command: it keeps each document, in the order they
// came, as out/NNNN.EXT (written aside, then renamed whole).
constexpr const char* kPrintCommand = R"(#!/bin/sh
out=@ROOT@/out
mode=print
if [ -e "$out/mode.once" ]; then mode=$(cat "$out/mode.once"); rm -f "$out/mode.once"; fi
if [ "$mode" = hold ]; then
  : > "$out/held"
  # Ends with the printer, when it is switched off.
  while [ ! -e "$out/go" ]; do kill -0 $PPID 2>/dev/null || exit 1; sleep 0.05; done
fi
n=$(ls "$out" | grep -c '^[0-9]')
name=$(printf '%04d.%s' "$n" "${1##*.}")
cp "$1" "$out/part" && mv "$out/part" "$out/$name"
)";

std::string with_root(std::string text, const std::string& root) {
  for (std::size_t at = text.find("@ROOT@"); at != std::string::npos; at = text.find("@ROOT@")) {
    text.replace(at, 6, root);
  }
  return text;
}

}  // namespace

IppEverywherePrinter::~IppEverywherePrinter() {
  end_printer();
  end_process(&avahi_);
  end_process(&dbus_);
}

bool IppEverywherePrinter::start(const std::string& formats, std::string* why, bool password) {
  if (::geteuid() != 0) return fail(why, "not running as root");
  for (const char* tool : {"/usr/sbin/ippeveprinter", "/usr/sbin/avahi-daemon",
                           "/usr/bin/dbus-daemon", "/usr/bin/unshare"}) {
    if (::access(tool, X_OK) != 0) return fail(why, std::string(tool) + " is not installed");
  }
  folder_.emplace("kestravo-ipp");
  if (!folder_->ok()) return fail(why, "no temporary folder");
  root_ = folder_->path();
  formats_ = formats;
  password_ = password;
  for (const char* sub : {"/spool", "/out", "/ssl"}) ::mkdir((root_ + sub).c_str(), 0700);
  write_text(root_ + "/bus.conf", with_root(kBusConfig, root_));
  write_text(root_ + "/avahi.conf", kAvahiConfig);
  write_text(root_ + "/print", with_root(kPrintCommand, root_));
  ::chmod((root_ + "/print").c_str(), 0755);

  // The bus says its address once it listens.
  std::optional<Pipe> address = make_pipe(0);
  if (!address) return fail(why, "no pipe");
  dbus_ = spawn_quiet({"dbus-daemon", "--config-file=" + root_ + "/bus.conf", "--nofork",
                       "--print-address=" + std::to_string(address->write.get())});
  address->write = UniqueFd();
  char said[512];
  pollfd entry{address->read.get(), POLLIN, 0};
  if (dbus_ <= 0 || ::poll(&entry, 1, 10000) != 1 || ::read(entry.fd, said, sizeof said) <= 0) {
    return fail(why, "dbus-daemon did not start");
  }
  const std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root_ + "/bus";
  // Avahi's runtime folder is fixed (/run/avahi-daemon): a private one in a
  // mount namespace of its own, so that printers of tests run side by side
  // and the system's own daemon do not meet there.
  const std::string script =
      "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
      "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f \"$0\"";
  avahi_ = spawn_quiet({"unshare", "-m", "/bin/sh", "-c", script, root_ + "/avahi.conf"}, {bus},
                       root_ + "/avahi.log");
  if (avahi_ <= 0) return fail(why, "avahi-daemon did not start");
  // ippeveprinter needs the daemon up: it says so in its log.
  if (!wait_for_folders(
          {root_},
          [&] {
            return read_text(root_ + "/avahi.log").find("Server startup complete") !=
                   std::string::npos;
          },
          std::chrono::seconds(10), avahi_)) {
    return fail(why, "avahi-daemon did not start: " + read_text(root_ + "/avahi.log"));
  }
  port_ = free_loopback_port();
  if (port_ == 0) return fail(why, "no free loopback port");
  return launch(why);
}

bool IppEverywherePrinter::launch(std::string* why) {
  const std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root_ + "/bus";
  // Each printer's name is its own, so that printers side by side do not
  // meet on DNS-SD.
  // Its TLS key and certificate (for ipps://) are kept in its own folder.
  std::vector<std::string> args{"ippeveprinter",
                                "-k",
                                "-d",
                                root_ + "/spool",
                                "-K",
                                root_ + "/ssl",
                                "-f",
                                formats_,
                                "-c",
                                root_ + "/print",
                                "-p",
                                std::to_string(port_)};
  if (password_) args.emplace_back("-A");
  args.push_back("Test Printer " + std::to_string(port_));
  printer_ = spawn_quiet(args, {bus}, root_ + "/printer.log");
  if (printer_ <= 0) return fail(why, "ippeveprinter did not start");
  for (int tries = 0; tries < 500; ++tries) {
    if (loopback_listening(port_)) return true;
    if (ended_within(printer_, std::chrono::milliseconds(20))) {
      wait_for_exit(printer_);
      printer_ = -1;
      return fail(why, "ippeveprinter ended at start: " + read_text(root_ + "/printer.log"));
    }
  }
  return fail(why, "ippeveprinter did not listen on port " + std::to_string(port_));
}

void IppEverywherePrinter::end_printer() {
  end_process(&printer_);
}

void IppEverywherePrinter::stop() {
  end_printer();
}

bool IppEverywherePrinter::start_again(std::string* why) {
  return launch(why);
}

void IppEverywherePrinter::next_job(const std::string& mode) const {
  write_text(root_ + "/out/mode.once", mode);
}

bool IppEverywherePrinter::wait_holding(std::chrono::milliseconds timeout) const {
  // The printer starts the document in its own time.
  return wait_for_folders(
      {root_ + "/out"}, [&] { return std::filesystem::exists(root_ + "/out/held"); }, timeout);
}

std::vector<std::string> IppEverywherePrinter::printed() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/out")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] >= '0' && name[0] <= '9') names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> documents;
  for (const std::string& name : names) documents.push_back(read_text(root_ + "/out/" + name));
  return documents;
}

bool IppEverywherePrinter::wait_printed(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  // The printer prints in its own time; each document is renamed into out/.
  return wait_for_folders(
      {root_ + "/out"}, [&] { return printed().size() >= count; }, timeout);
}

}  // namespace kestravo::test_support
