/*
 * Picks a port by matching the start of a printer value, and settles which value to use when the
 * settings hold none. Known prefixes are tried first, then a general scheme check catches other
 * URI-like values, and whatever remains is taken as a device path. An unrecognised scheme still
 * yields a port object, so the failure surfaces at open() or write() and final_problem() explains
 * it afterwards.
 */
#include "printer/discovery/make_port.h"

#include <memory>
#include <string>

#include "base/report_text.h"
#include "printer/discovery/printer_discovery.h"
#include "printer/local/local_ports.h"
#include "printer/network/network_ports.h"

namespace kestravo {

namespace {

constexpr std::string_view kDefaultDevice = "/dev/usb/lp0";
constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kSocketPrefix = "socket://";
constexpr std::string_view kQueuePrefix = "cups:";
constexpr std::string_view kIppPrefix = "ipp://";
constexpr std::string_view kIppsPrefix = "ipps://";

// Whether a value starts with a URI's scheme: a letter, then letters,
// digits, '+', '-' or '.', then ':'.
bool has_uri_scheme(std::string_view value) {
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(value[0])) return false;
  for (const char c : value.substr(1, colon - 1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A value of a form the program does not take: it never opens anything, and
// once asked to, says which forms it takes.
class UnknownFormPort final : public Port {
 public:
  explicit UnknownFormPort(std::string_view value) : value_(value) {}
  std::optional<ErrorCode> open() override {
    tried_ = true;
    return ErrorCode::kDeviceUnavailable;
  }
  bool is_open() const override { return false; }
  WriteResult write(std::string_view /*bytes*/) override {
    tried_ = true;
    return {0, ErrorCode::kDeviceUnavailable};
  }
  void close() override {}
  std::string final_problem() const override {
    if (!tried_) return {};
    return printable_for_report(value_) +
           ": not a kind of printer this program knows; it takes a device path (/dev/usb/lp0, "
           "/dev/lp0), file:PATH, socket://HOST[:PORT], cups:QUEUE or ipp://HOST[:PORT]/PATH "
           "(kestravo --list-printers "
           "shows the printers found)";
  }

 private:
  // An owned copy, since the view passed to make_port may be gone by the time final_problem()
  // quotes it.
  std::string value_;
  bool tried_ = false;
};

}  // namespace

std::unique_ptr<Port> make_port(std::string_view name, const PortSettings& settings) {
  if (name.starts_with(kSocketPrefix)) {
    return make_socket_port(name.substr(kSocketPrefix.size()), settings);
  }
  if (name.starts_with(kQueuePrefix)) {
    return make_cups_port(name.substr(kQueuePrefix.size()), settings);
  }
  if (name.starts_with(kIppPrefix) || name.starts_with(kIppsPrefix))
    return make_ipp_port(name, settings);
  if (name.starts_with(kFilePrefix)) {
    return make_file_port(std::string(name.substr(kFilePrefix.size())), settings);
  }
  // Must follow the prefix tests: "cups:office" also has a valid scheme and would be refused here.
  if (has_uri_scheme(name)) return std::make_unique<UnknownFormPort>(name);
  return make_device_port(std::string(name.empty() ? kDefaultDevice : name), settings);
}

PrinterChoice printer_choice(const Settings& settings) {
  // The value is passed on unchecked; a bad form shows up only once its port is used.
  if (!settings.printer.empty()) return {settings.printer, {}};
  PrinterChoice choice;
  choice.value = default_printer_device(SystemRoots{}, &choice.why_default);
  return choice;
}

}  // namespace kestravo
