// Finding the printers this program can print to, for --list-printers and
// for the default printer:
// - USB printers: the USB printer driver's nodes /dev/usb/lpN, each with the
//   IEEE 1284 device id the printer reports (ioctl LPIOC_GET_DEVICE_ID);
// - parallel ports: the parallel printer driver's nodes /dev/lpN, with the
//   id the port's probe found in /proc/sys/dev/parport/parportN/autoprobe*
//   where there is one (lpN is taken to be on parportN, as it is unless the
//   lp driver was given another port list);
// - CUPS queues with their device URIs, and whether each gets the bytes or
//   the page, from its make and model (libcups, which follows CUPS_SERVER).
//
// Errors: nothing throws. A node that cannot be asked for its id is listed
// with the reason; a print server that does not answer gives no queues and
// its reason.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printer/network/page_choice.h"

namespace kestravo {

// The fields of an IEEE 1284 device id ("MFG:EPSON;MDL:LX-800;CMD:ESC/P;"),
// under their short or long keys.
struct DeviceId {
  std::string manufacturer;  // MFG or MANUFACTURER
  std::string model;         // MDL or MODEL
  std::string command_set;   // CMD or COMMAND SET
  // Whether one of the command set's entries names ESC/P (ESC/P, ESC/P 2,
  // ESCP2, ESCPL2, ESCP9, ESCP24); ESC/POS and ESC/P-R are other languages.
  bool speaks_escp() const;
  bool operator==(const DeviceId&) const = default;
};
// Fields are separated by ';' (or line ends), each KEY:VALUE; keys are
// matched without regard to case, unknown ones are skipped.
DeviceId parse_device_id(std::string_view text);

struct FoundPrinter {
  enum class Kind { kUsb, kParallel, kQueue };
  Kind kind = Kind::kUsb;
  std::string value;  // the KESTRAVO_PRINTER value that names it
  std::optional<DeviceId> id;
  std::string device_uri;  // a queue's
  QueueGuess gets;         // a queue's: the bytes or the page, and why
  std::string problem;     // why the id could not be read, when it could not
};

// Where the system's folders are: the real ones, or a test's tree.
struct SystemRoots {
  std::string dev = "/dev";
  std::string proc = "/proc";
};

// Reads a USB printer node's device id: the id's text, or nullopt with
// *problem set. The system's reads the driver's ioctl.
using DeviceIdReader =
    std::function<std::optional<std::string>(const std::string& path, std::string* problem)>;
std::optional<std::string> read_usb_device_id(const std::string& path, std::string* problem);

// The USB printers, then the parallel ports, each in the order of their
// numbers.
std::vector<FoundPrinter> find_local_printers(const SystemRoots& roots,
                                              const DeviceIdReader& read_id);
// The print server's queues, in its order; *problem set when it did not
// answer.
std::vector<FoundPrinter> find_print_queues(std::string* problem);
// Whether the print server has a queue of that name (false when it does not
// answer).
bool print_server_has_queue(std::string_view name);

// The printer an unset or empty KESTRAVO_PRINTER means: /dev/usb/lp0 when it
// exists; otherwise the first other USB printer node there is, then the
// first parallel port whose probe found a printer (an id in autoprobe);
// /dev/usb/lp0 when there is none. Only looks: no device is opened.
// *why (when given) says how it was chosen.
std::string default_printer_device(const SystemRoots& roots, std::string* why = nullptr);

}  // namespace kestravo
