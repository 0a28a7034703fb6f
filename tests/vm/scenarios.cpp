// The scenarios of the printer drivers test machine, run inside the guest:
// the built program in an 80x25 pseudo-terminal prints to the kernel's own
// usblp, lp and 8250 serial drivers, and this program plays the printer
// (printer_side.h).
// Without a fault, what the printer got must equal, byte for byte, what a
// file: printer gets from a fault-free run of the same job. After a fault the
// job resumes at the line, so the printer gets more than that stream: it is
// judged as the picture it prints (the test support's printer model, with a
// printer switched off and on where the printer side forgot), which must
// equal the clean flag's picture.
//
//   scenarios --group NAME [--gadget CONFIGFS_FOLDER]   run one group
//   scenarios --list                                    the groups and rows
//
// It prints one line per scenario on standard output (the machine's serial
// console), "vm: PASS name (seconds)" or "vm: FAIL name: reason" followed by
// the screen, and closes with "vm: N passed, N failed". The exit status is 0
// when every scenario of the group passed.
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "printer_side.h"
#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"
#include "support/printer_model.h"

namespace kestravo::vm {
namespace {

using e2e::Key;
using e2e::ProgramRun;
using e2e::PtyDriver;

using test_support::kMessageA;
using test_support::kMessageB;
const std::string kCaptionFile =
    "    ,\"This is line one\",\"This is line two\",,,,,\"This is line 7\"\r\n";
// The large flag's last statement with the example captions.
const std::string kLastCaptionLine = "This is line 7\r\n";

// Waits in the guest are long: the machine runs without hardware help.
constexpr std::chrono::milliseconds kScreenTimeout = 20s;
constexpr std::chrono::milliseconds kJobTimeout = 30s;

struct Job {
  bool large = false;  // the large flag with the example captions
  int offset = 0;      // the small flag's offset

  std::string name() const {
    return large ? "large flag with captions" : "small flag at " + std::to_string(offset);
  }
  std::string answer() const { return large ? "caption.txt" : std::to_string(offset); }
  // The screen after the answer, with further rows; the messages of the
  // recovery handler stand from row message_row() on.
  std::string screen(std::map<int, std::string> rows = {}) const {
    if (large) {
      rows[20] = e2e::kLargeFlagPrompt + answer();
      return e2e::large_flag_screen(std::move(rows));
    }
    rows[9] = e2e::kSmallFlagPrompt + answer() + " " + answer();
    return e2e::small_flag_screen(std::move(rows));
  }
  int message_row() const { return large ? 21 : 10; }
};

enum class Printer { kUsb, kParallel, kSerial };

// How the printer behaves.
enum class Behaviour {
  kTakesAll,              // takes every byte at full speed
  kSlow,                  // about 200 bytes a second
  kStopsWithStatus,       // stops part-way reporting `status`, then takes again
  kUnpluggedAndBack,      // unplugged part-way; ENTER while away; plugged in again
  kUnpluggedThenEsc,      // unplugged part-way; ESC leaves
  kStopsInLastStatement,  // stops before the last statement, then takes again
  kListed,                // kestravo --list-printers names it with its id
  kSwitchedOffAndOn,      // unplugged after byte `cut`, forgets, plugged in again
  kSerialStop,            // holds the line with the job's last 3,000 bytes to come; ENTER
  kSerialHangUp,          // holds the line a third in, the line hung up (the printer forgets)
  kSerialSlow,            // the line open 2 ms in every 100 ms
};

// Where a printer switched off and on is cut, in the fault-free stream.
enum class Cut { kNone, kImageHeader, kColumns, kBetweenCrAndLf, kCaptionLine };

struct Scenario {
  const char* group;
  const char* name;
  Printer printer;
  Job job;
  Behaviour behaviour;
  std::uint8_t status = UsbPrinter::kAllWell;  // kStopsWithStatus only
  Cut cut = Cut::kNone;                        // kSwitchedOffAndOn only
};

constexpr Job kLarge{true, 0};
constexpr Job small_flag(int offset) {
  return {false, offset};
}

const std::vector<Scenario> kScenarios = {
    // Exact delivery: the same bytes as a file: printer.
    {"usb-exact", "usblp: large flag with captions", Printer::kUsb, kLarge, Behaviour::kTakesAll},
    {"usb-exact", "usblp: small flag at 1", Printer::kUsb, small_flag(1), Behaviour::kTakesAll},
    {"usb-exact", "usblp: small flag at 60", Printer::kUsb, small_flag(60), Behaviour::kTakesAll},
    {"usb-exact", "usblp: small flag at 390", Printer::kUsb, small_flag(390), Behaviour::kTakesAll},
    // Finding the printers: the gadget's IEEE 1284 id through usblp, and lp's port.
    {"usb-exact", "--list-printers: usblp's printer with its id, lp's port, the default",
     Printer::kUsb, kLarge, Behaviour::kListed},
    {"lp", "lp: large flag with captions", Printer::kParallel, kLarge, Behaviour::kTakesAll},
    {"lp", "lp: small flag at 1", Printer::kParallel, small_flag(1), Behaviour::kTakesAll},
    {"lp", "lp: small flag at 60", Printer::kParallel, small_flag(60), Behaviour::kTakesAll},
    {"lp", "lp: small flag at 390", Printer::kParallel, small_flag(390), Behaviour::kTakesAll},
    // A slow printer: no fault while bytes move, and the last byte arrives.
    {"usb-slow", "usblp: 200 bytes a second, small flag at 1", Printer::kUsb, small_flag(1),
     Behaviour::kSlow},
    // A printer that stops taking bytes, for each status it reports.
    {"usb-status", "usblp: stops, paper empty", Printer::kUsb, small_flag(60),
     Behaviour::kStopsWithStatus, UsbPrinter::kPaperEmpty | UsbPrinter::kAllWell},
    {"usb-status", "usblp: stops, not selected", Printer::kUsb, small_flag(60),
     Behaviour::kStopsWithStatus, UsbPrinter::kNotError},
    {"usb-status", "usblp: stops, error", Printer::kUsb, small_flag(60),
     Behaviour::kStopsWithStatus, UsbPrinter::kSelected},
    {"usb-status", "usblp: stops, all well", Printer::kUsb, small_flag(60),
     Behaviour::kStopsWithStatus, UsbPrinter::kAllWell},
    // Switched off part-way and on again.
    {"usb-unplug", "usblp: unplugged, ENTER while away, plugged in, ENTER", Printer::kUsb, kLarge,
     Behaviour::kUnpluggedAndBack},
    {"usb-unplug", "usblp: unplugged, ESC", Printer::kUsb, kLarge, Behaviour::kUnpluggedThenEsc},
    // Switched off and on, the printer forgetting its unprinted line, its
    // line spacing and the command it was inside.
    {"usb-power", "usblp: switched off and on inside an image header", Printer::kUsb, kLarge,
     Behaviour::kSwitchedOffAndOn, UsbPrinter::kAllWell, Cut::kImageHeader},
    {"usb-power", "usblp: switched off and on inside columns", Printer::kUsb, kLarge,
     Behaviour::kSwitchedOffAndOn, UsbPrinter::kAllWell, Cut::kColumns},
    {"usb-power", "usblp: switched off and on between CR and LF", Printer::kUsb, kLarge,
     Behaviour::kSwitchedOffAndOn, UsbPrinter::kAllWell, Cut::kBetweenCrAndLf},
    {"usb-power", "usblp: switched off and on inside a caption line", Printer::kUsb, kLarge,
     Behaviour::kSwitchedOffAndOn, UsbPrinter::kAllWell, Cut::kCaptionLine},
    // The last statement must reach the printer before the program ends.
    {"usb-last", "usblp: stops during the last statement", Printer::kUsb, kLarge,
     Behaviour::kStopsInLastStatement},
    // A serial printer on the 8250 driver: the bytes in the kernel's queue
    // and the UART are not printed until they have left the line.
    {"serial", "ttyS2: a stop (XOFF) with the last bytes in the kernel, ENTER, XON",
     Printer::kSerial, kLarge, Behaviour::kSerialStop},
    {"serial", "ttyS2: a hang-up with the kernel's queue full, the printer switched off, ENTER",
     Printer::kSerial, kLarge, Behaviour::kSerialHangUp},
    {"serial", "ttyS2: a slow reader (the line open 2 ms in every 100 ms)", Printer::kSerial,
     kLarge, Behaviour::kSerialSlow},
};

// The printers of this machine; the USB one needs the gadget's folder.
struct Printers {
  std::optional<UsbPrinter> usb;
  std::optional<ParallelLoopback> parallel;
  std::optional<SerialPrinter> serial;

  ReceivedBytes& received(Printer printer) {
    if (printer == Printer::kSerial) return serial->received();
    return printer == Printer::kUsb ? usb->received() : parallel->received();
  }
};

std::string hex_around(const std::string& bytes, std::size_t at) {
  std::ostringstream out;
  const std::size_t from = at < 8 ? 0 : at - 8;
  for (std::size_t i = from; i < bytes.size() && i < at + 8; ++i) {
    char cell[4];
    std::snprintf(cell, sizeof cell, "%02x", static_cast<unsigned char>(bytes[i]));
    out << (i == at ? "[" : "") << cell << (i == at ? "]" : "") << ' ';
  }
  return out.str();
}

// Why `got` is not `expected`; empty when they are equal.
std::string compare_bytes(const std::string& got, const std::string& expected) {
  if (got == expected) return "";
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  std::ostringstream out;
  out << "the printer got " << got.size() << " bytes, the file printer " << expected.size()
      << "; first difference at byte " << at << ": got " << hex_around(got, at) << "expected "
      << hex_around(expected, at);
  return out.str();
}

// Why the picture the printer prints from `got` (switched off and on before
// each offset of `power_cycles`) is not the clean flag's; empty when it is.
std::string compare_pictures(const std::string& got, const std::string& expected,
                             const std::vector<std::uint64_t>& power_cycles = {}) {
  const test_support::DotPicture printed = test_support::print_on_model(got, power_cycles);
  const test_support::DotPicture clean = test_support::print_on_model(expected);
  if (printed == clean) return "";
  std::ostringstream out;
  out << "the picture differs from the clean flag's from y = " << first_difference(printed, clean)
      << " (1/216 inch): " << printed.count() << " dots against " << clean.count()
      << "; the printer got " << got.size() << " bytes, the clean stream has " << expected.size();
  if (!power_cycles.empty()) out << ", switched off and on before byte " << power_cycles.front();
  return out.str();
}

// The offset in the fault-free stream where a printer is switched off.
std::size_t cut_offset(const std::string& expected, Cut cut) {
  // Past the first third: inside the stripes, not the job's opening reset.
  const std::size_t from = expected.size() / 3;
  switch (cut) {
    case Cut::kImageHeader:
      return expected.find(
                 "\x1b"
                 "K",
                 from) +
             2;  // ESC K, before its count
    case Cut::kColumns:
      return expected.find(
                 "\x1b"
                 "K",
                 from) +
             4 + 100;
    case Cut::kBetweenCrAndLf:
      return expected.find("\r\n", from) + 1;
    case Cut::kCaptionLine:
      return expected.find("This is line one") + 5;
    case Cut::kNone:
      break;
  }
  return from;
}

// Starts the program in a fresh folder holding the caption file, and answers
// its menu and the job's prompt.
std::string start_job(ProgramRun& run, const Job& job,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  if (run.write_file("caption.txt", kCaptionFile).empty()) return "cannot write the caption file";
  std::string error;
  if (!run.start({.env = env}, &error)) return "cannot start the program: " + error;
  PtyDriver& d = run.driver();
  if (!d.wait_for_text(19, 1, e2e::kAnyKeyRow, kScreenTimeout) || !d.write(" ") ||
      !d.wait_until([](const PtyDriver& p) { return p.screen_text() == e2e::menu_screen(); },
                    kScreenTimeout)) {
    return "the menu never came\n" + d.dump();
  }
  if (job.large) {
    d.write("L\r");
    if (!d.wait_until(
            [](const PtyDriver& p) { return p.screen_text() == e2e::large_flag_screen(); },
            kScreenTimeout)) {
      return "the large flag prompt never came\n" + d.dump();
    }
  } else {
    d.write("S\r");
    if (!d.wait_until(
            [](const PtyDriver& p) { return p.screen_text() == e2e::small_flag_screen(); },
            kScreenTimeout)) {
      return "the small flag prompt never came\n" + d.dump();
    }
  }
  d.write(job.answer() + "\r");
  return "";
}

// What a file: printer gets from a fault-free run of the job.
std::string reference_bytes(const Job& job, std::string* why) {
  static std::map<std::string, std::string> cache;
  if (const auto it = cache.find(job.name()); it != cache.end()) return it->second;
  ProgramRun run("/kestravo");
  if (std::string failure = start_job(run, job, {}); !failure.empty()) {
    *why = "file printer: " + failure;
    return "";
  }
  const auto status = run.driver().wait_exit(kJobTimeout);
  const auto bytes = run.printer_bytes();
  if (!status || !(*status == e2e::exited_with(0)) || !bytes) {
    *why = "the file printer run did not end well\n" + run.driver().dump();
    return "";
  }
  return cache[job.name()] = *bytes;
}

std::string device_of(Printer printer) {
  if (printer == Printer::kSerial) return SerialPrinter::kPrinterNode;
  return printer == Printer::kUsb ? UsbPrinter::kHostNode : ParallelLoopback::kPrinterNode;
}

// How a run that must finish is judged: the bytes exactly (no fault), or
// the picture, with the power cycles the printer side made.
struct Judged {
  bool as_picture = false;
  std::vector<std::uint64_t> power_cycles;
};
const Judged kAsPicture{true, {}};

// The end of a run that must finish: exit status 0, the screen as given, and
// every byte of the fault-free stream at the printer, nothing more (or, after
// a fault, the clean flag's picture).
std::string expect_finished(ProgramRun& run, ReceivedBytes& received, const std::string& expected,
                            const std::string& screen, const Judged& judged = {}) {
  PtyDriver& d = run.driver();
  const auto status = d.wait_exit(kJobTimeout);
  if (!status) return "the program did not end\n" + d.dump();
  if (!(*status == e2e::exited_with(0))) return "the program ended with " + status->describe();
  received.wait_for(expected.size(), 20s);
  received.wait_quiet(300ms, 5s);
  const std::string got = received.snapshot();
  if (std::string diff = judged.as_picture ? compare_pictures(got, expected, judged.power_cycles)
                                           : compare_bytes(got, expected);
      !diff.empty()) {
    return diff;
  }
  if (d.screen_text() != screen) return "the screen is not the expected one\n" + d.dump();
  return "";
}

// Waits until the program is blocked in poll(2) or ppoll(2) (while it
// prints, only the printer port waits there), as /proc/PID/syscall shows it:
// the system call's number first. Looked at every 10 ms. With `or_sleep`,
// a sleep counts too (a serial line's short queue is looked at between
// sleeps).
bool waits_in_poll(pid_t pid, std::chrono::milliseconds timeout, bool or_sleep = false) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const Clock::time_point until = Clock::now() + timeout;
  while (Clock::now() < until) {
    std::ifstream in(path);
    long number = -1;
    if (in >> number && (number == SYS_poll || number == SYS_ppoll)) return true;
    if (or_sleep && (number == SYS_nanosleep || number == SYS_clock_nanosleep)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits for the screen; the failure names what was awaited.
std::string await_screen(PtyDriver& d, const std::string& screen, const std::string& what) {
  if (d.wait_until([&](const PtyDriver& p) { return p.screen_text() == screen; }, kScreenTimeout)) {
    return "";
  }
  return "no " + what + "\n" + d.dump();
}

// kestravo --list-printers with KESTRAVO_PRINTER unset: the gadget's id as
// usblp reports it (guest-init.sh sets its pnp string), the parallel port,
// and the USB printer as the one in use.
std::string expect_printer_list() {
  const e2e::CommandResult result =
      e2e::run_without_terminal("/kestravo", {"--list-printers"}, {{"KESTRAVO_PRINTER", ""}});
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    // The columns, each run of blanks between them as one.
    std::string collapsed;
    for (const char c : line) {
      if (c != ' ' || collapsed.empty() || collapsed.back() != ' ') collapsed += c;
    }
    lines.push_back(collapsed);
  }
  const std::string shown = "the list:\n" + result.out + result.err;
  if (result.status != 0) return "exit status " + std::to_string(result.status) + "; " + shown;
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  if (!has("usb KESTRAVO_PRINTER=/dev/usb/lp0 Test Dot matrix, command set ESCP: ESC/P")) {
    return "no line for the USB printer with its id; " + shown;
  }
  if (std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("parallel KESTRAVO_PRINTER=/dev/lp0 ");
      })) {
    return "no line for the parallel port; " + shown;
  }
  if (lines.empty() ||
      lines.back() !=
          "now KESTRAVO_PRINTER=/dev/usb/lp0 KESTRAVO_PRINTER is unset: the first USB printer") {
    return "the printer in use is not the USB printer; " + shown;
  }
  return "";
}

std::string run_scenario(const Scenario& s, Printers& printers) {
  if (s.behaviour == Behaviour::kListed) return expect_printer_list();
  std::string why;
  const std::string expected = reference_bytes(s.job, &why);
  if (!why.empty()) return why;
  ReceivedBytes& received = printers.received(s.printer);
  UsbPrinter* usb = s.printer == Printer::kUsb ? &*printers.usb : nullptr;
  SerialPrinter* serial = s.printer == Printer::kSerial ? &*printers.serial : nullptr;
  received.clear();
  if (serial != nullptr && !serial->reset(&why)) return why;
  if (usb != nullptr) {
    usb->take();
    usb->set_rate(0);
    if (!usb->set_status(UsbPrinter::kAllWell, &why)) return why;
  }
  // The deadline: short where the printer is meant to stop, so that the
  // message comes soon; for the slow printer well above the time one of its
  // transfers takes, yet far below the whole job's.
  const char* deadline = s.behaviour == Behaviour::kTakesAll     ? "10000"
                         : s.behaviour == Behaviour::kSlow       ? "1500"
                         : s.behaviour == Behaviour::kSerialSlow ? "1500"
                                                                 : "1000";
  ProgramRun run("/kestravo");
  const std::size_t stop_at =
      s.behaviour == Behaviour::kStopsInLastStatement ? expected.size() - kLastCaptionLine.size()
      : s.behaviour == Behaviour::kSwitchedOffAndOn   ? cut_offset(expected, s.cut)
                                                      : expected.size() / 3;
  if (usb != nullptr && s.behaviour != Behaviour::kTakesAll && s.behaviour != Behaviour::kSlow) {
    usb->stop_at(stop_at);
  }
  if (usb != nullptr && s.behaviour == Behaviour::kSlow) usb->set_rate(200);
  if (serial != nullptr && s.behaviour == Behaviour::kSerialStop) {
    serial->stop_at(expected.size() - 3000);
  }
  if (serial != nullptr && s.behaviour == Behaviour::kSerialHangUp) {
    serial->stop_at(expected.size() / 3);
  }
  if (serial != nullptr && s.behaviour == Behaviour::kSerialSlow) {
    serial->set_pacing(2ms, 98ms);
  }
  if (std::string failure = start_job(
          run, s.job,
          {{"KESTRAVO_PRINTER", device_of(s.printer)}, {"KESTRAVO_PRINTER_TIMEOUT_MS", deadline}});
      !failure.empty()) {
    return failure;
  }
  PtyDriver& d = run.driver();
  const int row = s.job.message_row();
  const auto stopped = [&]() -> std::string {
    if (!usb->wait_stopped(kJobTimeout))
      return "the printer never reached byte " + std::to_string(stop_at) + "\n" + d.dump();
    return "";
  };
  // Waits for `screen` while the printer is unplugged; plugs it in again
  // when the screen never comes.
  const auto await_unplugged = [&](const std::string& screen, const char* what) -> std::string {
    std::string failure = await_screen(d, screen, what);
    if (!failure.empty()) usb->plug(&why);
    return failure;
  };

  switch (s.behaviour) {
    case Behaviour::kTakesAll:
      return expect_finished(run, received, expected, s.job.screen());

    case Behaviour::kSlow: {
      // The program ends while the printer still reads its buffer; the last
      // transfer reached the printer only if the end of the job waited for
      // it, for closing the device earlier cancels it: the bytes tell.
      const Clock::time_point began = Clock::now();
      std::string failure = expect_finished(run, received, expected, s.job.screen());
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
      std::cout << "vm:   the slow printer took " << expected.size() << " bytes in " << took.count()
                << " ms\n";
      return failure;
    }

    case Behaviour::kStopsWithStatus: {
      if (std::string failure = stopped(); !failure.empty()) return failure;
      if (!usb->set_status(s.status, &why)) return why;
      const std::string fault = s.job.screen({{row, kMessageA}});
      if (std::string failure = await_screen(d, fault, "message A"); !failure.empty()) {
        return failure;
      }
      if (!usb->set_status(UsbPrinter::kAllWell, &why)) return why;
      usb->take();
      d.press(Key::enter);
      return expect_finished(run, received, expected, fault, kAsPicture);
    }

    case Behaviour::kUnpluggedAndBack:
    case Behaviour::kUnpluggedThenEsc: {
      if (std::string failure = stopped(); !failure.empty()) return failure;
      // Switched off once the program waits for room (its next write was
      // refused): by then it has seen its last transfer confirmed (that
      // write was accepted) and waits on the one after. Unplugged sooner, a
      // transfer that completed unseen cannot be told from one that was
      // cancelled, and the port sends it again: the printer would get it
      // twice.
      if (!waits_in_poll(d.pid(), kScreenTimeout)) {
        return "the program never waited for the printer\n" + d.dump();
      }
      if (!usb->unplug(&why)) return why;
      const std::string fault = s.job.screen({{row, kMessageA}});
      if (std::string failure = await_unplugged(fault, "message A after the unplug");
          !failure.empty()) {
        return failure;
      }
      if (s.behaviour == Behaviour::kUnpluggedThenEsc) {
        d.press(Key::escape);
        const auto status = d.wait_exit(kScreenTimeout);
        if (!usb->plug(&why)) return why;
        if (!status) return "ESC did not end the program\n" + d.dump();
        if (!(*status == e2e::exited_with(0))) return "ESC ended with " + status->describe();
        if (d.screen_text() != fault) return "the screen changed after ESC\n" + d.dump();
        return "";
      }
      d.press(Key::enter);
      const std::string again = s.job.screen({{row, kMessageA}, {row + 1, kMessageA}});
      if (std::string failure = await_unplugged(again, "message A again for ENTER while away");
          !failure.empty()) {
        return failure;
      }
      if (!usb->plug(&why)) return why;
      usb->take();
      d.press(Key::enter);
      // Unplugged and back, the printer keeping what it got: the same picture.
      return expect_finished(run, received, expected, again, kAsPicture);
    }

    case Behaviour::kSwitchedOffAndOn: {
      if (std::string failure = stopped(); !failure.empty()) return failure;
      if (!waits_in_poll(d.pid(), kScreenTimeout)) {
        return "the program never waited for the printer\n" + d.dump();
      }
      // Switched off: what the printer got so far stays on the paper as far
      // as it was printed; the rest of its line and state are forgotten.
      const std::uint64_t power_cycle = received.size();
      if (!usb->unplug(&why)) return why;
      const std::string fault = s.job.screen({{row, kMessageA}});
      if (std::string failure = await_unplugged(fault, "message A after switching off");
          !failure.empty()) {
        return failure;
      }
      if (!usb->plug(&why)) return why;
      usb->take();
      d.press(Key::enter);
      return expect_finished(run, received, expected, fault, Judged{true, {power_cycle}});
    }

    case Behaviour::kStopsInLastStatement: {
      if (std::string failure = stopped(); !failure.empty()) return failure;
      if (received.size() != stop_at) {
        return "the printer could not stop at the last statement: it took " +
               std::to_string(received.size()) + " of " + std::to_string(expected.size()) +
               " bytes";
      }
      const std::string fault = s.job.screen({{row, kMessageA}});
      const bool message =
          d.wait_until([&](const PtyDriver& p) { return !p.running() || p.screen_text() == fault; },
                       kScreenTimeout);
      if (!message || !d.running()) {
        return "the program ended as if all had been printed, the last statement still on its "
               "way (" +
               std::to_string(received.size()) + " of " + std::to_string(expected.size()) +
               " bytes at the printer)\n" + d.dump();
      }
      usb->take();
      d.press(Key::enter);
      return expect_finished(run, received, expected, fault, kAsPicture);
    }
    case Behaviour::kSerialStop: {
      if (!serial->wait_stopped(kJobTimeout)) return "the printer never stopped\n" + d.dump();
      // Every byte is in the kernel by now: the end of the job waits for
      // the line, and is not ready at the deadline.
      const std::string fault = s.job.screen({{row, kMessageA}});
      const bool message =
          d.wait_until([&](const PtyDriver& p) { return !p.running() || p.screen_text() == fault; },
                       kScreenTimeout);
      if (!message || !d.running()) {
        return "the program ended as if all had been printed, the last bytes still in the kernel "
               "(" +
               std::to_string(received.size()) + " of " + std::to_string(expected.size()) +
               " bytes at the printer)\n" + d.dump();
      }
      // ENTER while the line is held: the retry drops what the line had not
      // sent and resends it at the line; XON once it waits for the line.
      d.press(Key::enter);
      if (!waits_in_poll(d.pid(), kScreenTimeout, true)) {
        return "the program never waited for the line\n" + d.dump();
      }
      if (!serial->start_line(&why)) return why;
      return expect_finished(run, received, expected, fault, kAsPicture);
    }

    case Behaviour::kSerialHangUp: {
      if (!serial->wait_stopped(kJobTimeout)) return "the printer never stopped\n" + d.dump();
      received.wait_quiet(300ms, 5s);
      if (!waits_in_poll(d.pid(), kScreenTimeout)) {
        return "the program never waited for the line\n" + d.dump();
      }
      if (!serial->hang_up(&why)) return why;
      const std::string fault = s.job.screen({{row, kMessageB}});
      if (std::string failure = await_screen(d, fault, "message B after the hang-up");
          !failure.empty()) {
        return failure;
      }
      // Switched off and on with the hang-up: the printer forgets its line,
      // its spacing and the command it was in.
      received.wait_quiet(300ms, 5s);
      const std::uint64_t power_cycle = received.size();
      if (!serial->start(&why) || !serial->reset(&why)) return why;
      d.press(Key::enter);
      return expect_finished(run, received, expected, fault, Judged{true, {power_cycle}});
    }

    case Behaviour::kSerialSlow: {
      // Never "not ready" while the line moves, and the program ends only
      // once the line has sent everything: the queue empty at the end.
      const Clock::time_point began = Clock::now();
      std::string failure = expect_finished(run, received, expected, s.job.screen(), kAsPicture);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
      std::cout << "vm:   the paced printer took " << expected.size() << " bytes in "
                << took.count() << " ms\n";
      if (failure.empty()) failure = compare_bytes(received.snapshot(), expected);
      if (failure.empty() && serial->queued() != 0) {
        failure = "the program ended with " + std::to_string(serial->queued()) +
                  " bytes still in the line's queue";
      }
      return failure;
    }

    case Behaviour::kListed:
      break;  // run above, without a job
  }
  return "no such behaviour";
}

int run_group(const std::string& group, const std::string& gadget) {
  std::vector<const Scenario*> rows;
  for (const Scenario& s : kScenarios) {
    if (group == s.group) rows.push_back(&s);
  }
  if (rows.empty()) {
    std::cout << "vm: FAIL group " << group << ": no such group\nvm: 0 passed, 1 failed\n";
    return 1;
  }
  Printers printers;
  std::string why;
  bool ready = true;
  for (const Scenario* s : rows) {
    if (s->printer == Printer::kUsb && !printers.usb) {
      printers.usb.emplace(gadget);
      ready = ready && printers.usb->start(&why);
    }
    if (s->printer == Printer::kParallel && !printers.parallel) {
      printers.parallel.emplace();
      ready = ready && printers.parallel->start(&why);
    }
    if (s->printer == Printer::kSerial && !printers.serial) {
      printers.serial.emplace();
      ready = ready && printers.serial->start(&why);
    }
  }
  int passed = 0;
  int failed = 0;
  for (const Scenario* s : rows) {
    const Clock::time_point began = Clock::now();
    const std::string failure = ready ? run_scenario(*s, printers) : "printer side: " + why;
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", seconds);
    if (failure.empty()) {
      ++passed;
      std::cout << "vm: PASS " << s->name << " (" << took << " s)\n";
    } else {
      ++failed;
      // Every line of the reason carries the prefix that the host looks for.
      std::string reason;
      for (const char c : failure)
        reason += c == '\n' ? std::string("\nvm:   ") : std::string(1, c);
      std::cout << "vm: FAIL " << s->name << " (" << took << " s): " << reason << "\n";
    }
    std::cout.flush();
  }
  std::cout << "vm: " << passed << " passed, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kestravo::vm

int main(int argc, char** argv) {
  using namespace kestravo::vm;
  std::string group;
  std::string gadget = "/sys/kernel/config/usb_gadget/printer";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--group" && i + 1 < argc) {
      group = argv[++i];
    } else if (arg == "--gadget" && i + 1 < argc) {
      gadget = argv[++i];
    } else if (arg == "--list") {
      std::set<std::string> seen;
      for (const Scenario& s : kScenarios) {
        if (seen.insert(s.group).second) std::cout << s.group << "\n";
      }
      return 0;
    } else {
      std::cerr << "usage: " << argv[0] << " --group NAME [--gadget FOLDER] | --list\n";
      return 2;
    }
  }
  return run_group(group, gadget);
}
