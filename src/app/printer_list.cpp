/*
 * Turns discovered printers into an aligned text table that ends with a row for the printer now in
 * use. The discovery results are gathered first and passed to the formatter, which builds the rows
 * in memory and pads them once the widest cells are known. Values are quoted for a shell, while
 * descriptions go through separate wording helpers. A value taken from the environment is judged
 * by its prefix, then against the queues already found, and last by a stat of the path. Formatting
 * also sets the process's LC_CTYPE locale, which decides whether non-ASCII characters are shown or
 * escaped.
 */
#include "app/printer_list.h"

#include <langinfo.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>

#include "base/report_text.h"
#include "base/utf8.h"
#include "printer/network/network_ports.h"

namespace kestravo {

namespace {

std::string kind_name(FoundPrinter::Kind kind) {
  switch (kind) {
    case FoundPrinter::Kind::kUsb:
      return "usb";
    case FoundPrinter::Kind::kParallel:
      return "parallel";
    case FoundPrinter::Kind::kQueue:
      return "cups";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers that
  // check switches can point out a newly added kind.
  return {};
}

std::string details(const FoundPrinter& printer) {
  // Queues are settled first, by document form and device URI, so the IEEE 1284 wording below
  // applies only to the other kinds.
  if (printer.kind == FoundPrinter::Kind::kQueue) {
    const std::string gets = printer.gets.document == QueueDocument::kRaw
                                 ? "gets the bytes raw (" + printer.gets.why + "), "
                                 : "gets a PDF page (" + printer.gets.why + "), ";
    return gets + (printer.device_uri.empty()
                       ? "device not shown"
                       : "device " + printable_for_report(printer.device_uri));
  }
  if (!printer.id) {
    if (!printer.problem.empty()) return "no IEEE 1284 id: " + printer.problem;
    return printer.kind == FoundPrinter::Kind::kParallel ? "no printer id found on the port"
                                                         : "no IEEE 1284 id";
  }
  const DeviceId& id = *printer.id;
  std::string text = printable_for_report(id.manufacturer);
  // The separating blank depends on what is already there: a model without a manufacturer starts
  // the text with no leading blank.
  if (!id.model.empty()) text += (text.empty() ? "" : " ") + printable_for_report(id.model);
  if (text.empty()) text = "maker and model not given";
  text += ", command set ";
  text += id.command_set.empty() ? "not given" : printable_for_report(id.command_set);
  text += id.speaks_escp() ? ": ESC/P" : ": no ESC/P";
  return text;
}

// The length of the UTF-8 character that starts `text`, when it is a whole
// one that is not a control character (C1: U+0080 to U+009F); 0 otherwise.
std::size_t shown_character(std::string_view text) {
  std::size_t length = 0;
  char32_t code_point = 0;
  if (read_utf8(text, &length, &code_point) != Utf8::kComplete) return 0;
  return code_point >= 0x80 && code_point < 0xA0 ? 0 : length;
}

// Whether a byte can stand in a shell word unquoted.
bool plain_in_shell(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./:@%+,=-").find(c) != std::string_view::npos;
}

// `text` quoted for the shell where it needs it: as it stands when every byte
// is plain, in single quotes when it holds no control character, and in
// $'...' with every control character (C0, DEL, C1) and every byte the
// terminal cannot show as \xNN otherwise, so that a name never drives the
// terminal and the line, pasted into a shell, names the queue.
std::string shell_word(std::string_view text, bool utf8_terminal) {
  // The empty check matters because all_of is true for an empty range; an empty value must come
  // out as '' to remain a shell word.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain_in_shell))
    return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  // Both quoted forms grow side by side, since a control character that forces $'...' may turn up
  // only at the last byte.
  std::string single = "'";
  std::string dollar = "$'";
  bool needs_dollar = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      // A zero length sends the byte on to the \xNN branch. U+009B, bytes c2 9b, is refused here,
      // so c2 is escaped alone; the next pass sees 9b, which starts no valid character, and
      // escapes it too.
      const std::size_t length = utf8_terminal ? shown_character(text.substr(i)) : 0;
      if (length > 0) {
        single.append(text.substr(i, length));
        dollar.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    if (b < ' ' || b >= 127) {
      // From here the single-quoted form lacks this byte, so the flag must stay set to keep that
      // form from being returned.
      needs_dollar = true;
      dollar += "\\x";
      // The high four bits give the first digit and the low four the second: 0x1b becomes "1" then
      // "b". The unsigned type of b keeps the index within 0 to 15.
      dollar += kHex[b >> 4];
      dollar += kHex[b & 15];
    } else if (text[i] == '\'') {
      // Single quotes have no escape inside them, so this closes the quote, adds an escaped one
      // and reopens: it's becomes 'it'\''s'.
      single += "'\\''";
      dollar += "\\'";
    } else if (text[i] == '\\') {
      single += '\\';
      dollar += "\\\\";
    } else {
      single += text[i];
      dollar += text[i];
    }
    ++i;
  }
  return needs_dollar ? dollar + "'" : single + "'";
}

bool terminal_takes_utf8() {
  // A C program starts in the "C" locale; without this call nl_langinfo would not report the
  // codeset of the user's environment.
  std::setlocale(LC_CTYPE, "");
  return std::string_view(::nl_langinfo(CODESET)) == "UTF-8";
}

// Whether a value starts with a URI's scheme: a letter, then letters,
// digits, '+', '-' or '.', then ':'.
bool has_scheme(std::string_view value) {
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(value[0])) return false;
  return std::all_of(
      value.begin() + 1, value.begin() + static_cast<std::ptrdiff_t>(colon), [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      });
}

// Whether the print server has a queue of that name.
bool has_queue(const std::vector<FoundPrinter>& found, std::string_view name) {
  return std::any_of(found.begin(), found.end(), [&](const FoundPrinter& printer) {
    // Drops the five characters of "cups:". Queue entries must carry that prefix, as substr throws
    // on a value shorter than five.
    return printer.kind == FoundPrinter::Kind::kQueue && printer.value.substr(5) == name;
  });
}

// Whether KESTRAVO_PRINTER's value can be used, as far as can be seen
// without opening anything.
std::string check_value(std::string_view value, const std::vector<FoundPrinter>& found,
                        bool queues_answered) {
  // The order of tests matters: the accepted prefixes are themselves schemes, so they must be
  // handled before the general scheme test, and only what is left is looked up as a path.
  const std::string set = "set in the environment";
  if (value.starts_with("cups:")) {
    // The queue without its options (?document=...).
    std::string_view queue = value.substr(5);
    queue = queue.substr(0, queue.find('?'));
    // Comes before the lookup, since a name with '@' points to a named server and is not compared
    // with the queues found.
    if (queue.find('@') != std::string_view::npos) return set + ": a queue on the server named";
    if (queue.empty()) return set + ": the print server's default queue";
    // When the query failed, a queue's absence from the list proves nothing, so the name is
    // accepted as a print queue.
    if (queues_answered && !has_queue(found, queue)) {
      return set + ", but the print server has no queue " + printable_for_report(queue);
    }
    return set + ": a print queue";
  }
  if (value.starts_with("socket://")) {
    if (!parse_socket_target(value.substr(9))) {
      return set + ", but it is not socket://HOST[:PORT]";
    }
    return set + ": a network printer";
  }
  if (value.starts_with("file:")) return set + ": a file";
  if (value.starts_with("ipp://") || value.starts_with("ipps://")) {
    return set + ": an IPP printer, which gets the flag as a page";
  }
  if (has_scheme(value)) {
    return set +
           ", but it is not a form this program takes: a device path, file:PATH, "
           "socket://HOST[:PORT], cups:QUEUE or ipp://HOST[:PORT]/PATH";
  }
  struct stat status {};
  const std::string path(value);
  if (::stat(path.c_str(), &status) != 0) {
    // Saved at once, because building the strings below may change errno.
    const int error = errno;
    std::string text =
        set + ", but " + printable_for_report(value) + " cannot be used: " + std::strerror(error);
    // Catches a queue name given without its prefix: "kbq" is looked up as a relative path, fails
    // with ENOENT, and the hint offers cups:kbq.
    if (error == ENOENT && has_queue(found, value)) {
      text += "; the print server has a queue " + printable_for_report(value) +
              ": use cups:" + printable_for_report(value);
    }
    return text;
  }
  if (S_ISDIR(status.st_mode)) return set + ", but it is a directory, not a printer";
  // stat follows symbolic links, so a link to a character device passes. The file type is all that
  // is tested: /dev/null passes too.
  if (!S_ISCHR(status.st_mode) && !S_ISFIFO(status.st_mode)) {
    return set + ", but it is not a printer (a printer is a character device or a FIFO)";
  }
  return set;
}

}  // namespace

std::string format_printer_list(const std::vector<FoundPrinter>& found,
                                const std::string& queue_problem, const PrinterChoice& now) {
  struct Line {
    std::string kind;
    std::string value;
    std::string details;
  };
  std::vector<Line> lines;
  const bool utf8 = terminal_takes_utf8();
  for (const FoundPrinter& printer : found) {
    lines.push_back({kind_name(printer.kind), "KESTRAVO_PRINTER=" + shell_word(printer.value, utf8),
                     details(printer)});
  }
  if (!queue_problem.empty()) {
    lines.push_back({"cups", "", "no print queues: " + printable_for_report(queue_problem)});
  }
  // With a queue problem the row above already explains the lack of queues, so "none" is kept for
  // a search that succeeded and found nothing.
  if (found.empty() && queue_problem.empty()) {
    lines.push_back({"none", "", "no USB printer, parallel port or print queue was found"});
  }
  struct stat status {};
  // An empty why_default marks a value that came from the environment; otherwise it holds the
  // reason for the default, which the two branches below quote.
  if (now.why_default.empty()) {
    lines.push_back({"now", "KESTRAVO_PRINTER=" + shell_word(now.value, utf8),
                     check_value(now.value, found, queue_problem.empty())});
  } else if (::stat(now.value.c_str(), &status) != 0) {
    // The default names no printer that is there.
    lines.push_back({"now", "",
                     "no printer: KESTRAVO_PRINTER is unset and " + now.why_default +
                         "; name one with KESTRAVO_PRINTER=VALUE, a value above, a device path, "
                         "file:PATH, socket://HOST[:PORT], cups:QUEUE or ipp://HOST[:PORT]/PATH"});
  } else {
    lines.push_back({"now", "KESTRAVO_PRINTER=" + shell_word(now.value, utf8),
                     "KESTRAVO_PRINTER is unset: " + now.why_default});
  }
  std::size_t kind_width = 0;
  std::size_t value_width = 0;
  for (const Line& line : lines) {
    kind_width = std::max(kind_width, line.kind.size());
    value_width = std::max(value_width, line.value.size());
  }
  std::string text;
  for (const Line& line : lines) {
    // The extra 2 is the gap between columns, so even the widest cell is followed by two blanks:
    // beside "cups", "now" gets three.
    text += line.kind + std::string(kind_width - line.kind.size() + 2, ' ');
    text += line.value + std::string(value_width - line.value.size() + 2, ' ');
    text += line.details + "\n";
  }
  return text;
}

std::string printer_list_text(const Settings& settings) {
  std::vector<FoundPrinter> found = find_local_printers(SystemRoots{}, read_usb_device_id);
  std::string queue_problem;
  // Must run before the formatting call, which reads queue_problem to tell an unanswered query
  // from a server without queues.
  std::vector<FoundPrinter> queues = find_print_queues(&queue_problem);
  found.insert(found.end(), queues.begin(), queues.end());
  return format_printer_list(found, queue_problem, printer_choice(settings));
}

}  // namespace kestravo
