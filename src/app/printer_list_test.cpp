#include "app/printer_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestravo {
namespace {

// A queue name is shown as the value that names it, quoted for the shell
// where it needs it, and never drives the terminal: every control character
// (C0, DEL, C1 such as U+009B) is written \xNN inside $'...'. Nothing else
// of the line changes, and a forged line cannot begin.
TEST(PrinterList, QueueNamesAreShellQuotedAndEveryControlCharacterEscaped) {
  struct Case {
    std::string name;
    std::string shown;  // the value column
  } const kCases[] = {
      {"kbq", "KESTRAVO_PRINTER=cups:kbq"},
      {"semi;colon", "KESTRAVO_PRINTER='cups:semi;colon'"},
      {"dollar$HOME", "KESTRAVO_PRINTER='cups:dollar$HOME'"},
      {"it's", "KESTRAVO_PRINTER='cups:it'\\''s'"},
      {"title\x1b]0;owned\x07", "KESTRAVO_PRINTER=$'cups:title\\x1b]0;owned\\x07'"},
      {"clear\x1b[2J", "KESTRAVO_PRINTER=$'cups:clear\\x1b[2J'"},
      {"x\nKESTRAVO_PRINTER=/dev/sda", "KESTRAVO_PRINTER=$'cups:x\\x0aKESTRAVO_PRINTER=/dev/sda'"},
      {"csi\xc2\x9b"
       "2J",
       "KESTRAVO_PRINTER=$'cups:csi\\xc2\\x9b2J'"},
      {"del\x7f'q", "KESTRAVO_PRINTER=$'cups:del\\x7f\\'q'"},
      {"bad\xffutf8", "KESTRAVO_PRINTER=$'cups:bad\\xffutf8'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    FoundPrinter queue;
    queue.kind = FoundPrinter::Kind::kQueue;
    queue.value = "cups:" + c.name;
    queue.device_uri = "capture:/job";
    queue.gets = {QueueDocument::kRaw, "raw queue"};
    const std::string text = format_printer_list({queue}, "", {"file:x", {}});
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_EQ(first, "cups  " + c.shown + "  gets the bytes raw (raw queue), device capture:/job");
    for (const char byte : text) {
      const auto b = static_cast<unsigned char>(byte);
      EXPECT_TRUE(byte == '\n' || (b >= ' ' && b < 127)) << "raw byte " << int{b};
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  }
}

// The line of the printer in use says whether KESTRAVO_PRINTER's value can
// be used, and an unset one that finds no printer says how to name one.
TEST(PrinterList, ValueInUseIsChecked) {
  FoundPrinter queue;
  queue.kind = FoundPrinter::Kind::kQueue;
  queue.value = "cups:kbq";
  struct Case {
    PrinterChoice now;
    std::string line;
  } const kCases[] = {
      {{"/dev/usb/lpo", {}},
       "now KESTRAVO_PRINTER=/dev/usb/lpo set in the environment, but /dev/usb/lpo cannot be "
       "used: No such file or directory"},
      {{"kbq", {}},
       "now KESTRAVO_PRINTER=kbq set in the environment, but kbq cannot be used: No "
       "such file or directory; the print server has a queue kbq: use cups:kbq"},
      {{"usb://x", {}},
       "now KESTRAVO_PRINTER=usb://x set in the environment, but it is not a form this "
       "program takes: a device path, file:PATH, socket://HOST[:PORT], cups:QUEUE or "
       "ipp://HOST[:PORT]/PATH"},
      {{"ipp://printer/ipp/print", {}},
       "now KESTRAVO_PRINTER=ipp://printer/ipp/print set in the environment: an IPP printer, "
       "which gets the flag as a page"},
      {{"cups:kbq?document=page", {}},
       "now KESTRAVO_PRINTER='cups:kbq?document=page' set in the environment: a print queue"},
      {{"/tmp", {}},
       "now KESTRAVO_PRINTER=/tmp set in the environment, but it is a directory, not a "
       "printer"},
      {{"/dev/null", {}}, "now KESTRAVO_PRINTER=/dev/null set in the environment"},
      {{"cups:other", {}},
       "now KESTRAVO_PRINTER=cups:other set in the environment, but the print server has no "
       "queue other"},
      {{"socket://h:x", {}},
       "now KESTRAVO_PRINTER=socket://h:x set in the environment, but it is not "
       "socket://HOST[:PORT]"},
      {{"/nonexistent/usb/lp0",
        "there is no USB printer and no parallel port with a printer on it"},
       "now no printer: KESTRAVO_PRINTER is unset and there is no "
       "USB printer and no parallel port with a printer on it; name one with "
       "KESTRAVO_PRINTER=VALUE, a value above, a device path, file:PATH, socket://HOST[:PORT], "
       "cups:QUEUE or ipp://HOST[:PORT]/PATH"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.now.value);
    const std::string text = format_printer_list({queue}, "", c.now);
    // The last line, each run of blanks between the columns as one.
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    last.erase(
        std::unique(last.begin(), last.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
        last.end());
    EXPECT_EQ(last, c.line + "\n");
  }
}

}  // namespace
}  // namespace kestravo
