// An IPP Everywhere printer of the tests' own, on a free loopback port:
// Debian's ippeveprinter (cups-ipp-utils), with the DNS-SD it needs at start
// (a dbus-daemon of its own, listening on a socket in the printer's folder,
// and an avahi-daemon on lo only, in a mount namespace of its own so that
// its runtime folder is private). Needs root.
//
// Every document the printer prints is kept, in the order they came. What
// it does with the next document is the word in out/mode.once, which it
// removes (without the file it prints the document):
//   hold  starts the document and never ends it: switched off then, the
//         printer never prints it
//
// Errors: start() and start_again() return false with the reason; nothing
// throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace kestravo::test_support {

class IppEverywherePrinter {
 public:
  IppEverywherePrinter() = default;
  // Ends the printer and its DNS-SD.
  ~IppEverywherePrinter();
  IppEverywherePrinter(const IppEverywherePrinter&) = delete;
  IppEverywherePrinter& operator=(const IppEverywherePrinter&) = delete;

  // `formats`: the document formats it takes (ippeveprinter -f), for
  // example "application/pdf,image/pwg-raster,image/urf".
  // With `password`, it asks for one for every job (ippeveprinter -A).
  bool start(const std::string& formats, std::string* why, bool password = false);
  // Ends the printer alone (switched off), and starts it again on the same
  // port with the same documents (switched on): it forgets its jobs.
  void stop();
  bool start_again(std::string* why);

  // "ipp://127.0.0.1:PORT/ipp/print", or its ipps:// form (TLS on the same
  // port, with a certificate the printer made for itself).
  std::string uri(const std::string& scheme = "ipp") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/ipp/print";
  }
  // Sets what the printer does with the next document.
  void next_job(const std::string& mode) const;
  // Waits up to `timeout` for the printer to have started a held document.
  bool wait_holding(std::chrono::milliseconds timeout) const;
  // Every document printed so far, in the order they came.
  std::vector<std::string> printed() const;
  // Waits up to `timeout` for `count` documents to have been printed.
  bool wait_printed(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  bool launch(std::string* why);
  void end_printer();

  std::optional<TempFolder> folder_;
  std::string root_;
  std::string formats_;
  bool password_ = false;
  int port_ = 0;
  pid_t dbus_ = -1;
  pid_t avahi_ = -1;
  pid_t printer_ = -1;
};

}  // namespace kestravo::test_support
