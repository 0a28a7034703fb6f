#include "app/printer_list.h"

#include <algorithm>

#include "printer/report_text.h"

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
  return {};
}

std::string details(const FoundPrinter& printer) {
  if (printer.kind == FoundPrinter::Kind::kQueue) {
    const std::string gets = printer.gets.document == QueueDocument::kRaw
                                 ? "gets the bytes raw (" + printer.gets.why + "), "
                                 : "gets a PDF page (" + printer.gets.why + "), ";
    return gets + (printer.device_uri.empty() ? "device not shown"
                                              : "device " + printable_for_report(printer.device_uri));
  }
  if (!printer.id) {
    if (!printer.problem.empty()) return "no IEEE 1284 id: " + printer.problem;
    return printer.kind == FoundPrinter::Kind::kParallel ? "no printer id found on the port"
                                                         : "no IEEE 1284 id";
  }
  const DeviceId& id = *printer.id;
  std::string text = printable_for_report(id.manufacturer);
  if (!id.model.empty()) text += (text.empty() ? "" : " ") + printable_for_report(id.model);
  if (text.empty()) text = "maker and model not given";
  text += ", command set ";
  text += id.command_set.empty() ? "not given" : printable_for_report(id.command_set);
  text += id.speaks_escp() ? ": ESC/P" : ": no ESC/P";
  return text;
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
  for (const FoundPrinter& printer : found) {
    lines.push_back(
        {kind_name(printer.kind), "KESTRAVO_PRINTER=" + printer.value, details(printer)});
  }
  if (!queue_problem.empty()) {
    lines.push_back({"cups", "", "no print queues: " + printable_for_report(queue_problem)});
  }
  if (found.empty() && queue_problem.empty()) {
    lines.push_back({"none", "", "no USB printer, parallel port or print queue was found"});
  }
  lines.push_back({"now", "KESTRAVO_PRINTER=" + printable_for_report(now.value),
                   now.why_default.empty() ? "set in the environment"
                                           : "KESTRAVO_PRINTER is unset: " + now.why_default});
  std::size_t kind_width = 0;
  std::size_t value_width = 0;
  for (const Line& line : lines) {
    kind_width = std::max(kind_width, line.kind.size());
    value_width = std::max(value_width, line.value.size());
  }
  std::string text;
  for (const Line& line : lines) {
    text += line.kind + std::string(kind_width - line.kind.size() + 2, ' ');
    text += line.value + std::string(value_width - line.value.size() + 2, ' ');
    text += line.details + "\n";
  }
  return text;
}

std::string printer_list_text(const Settings& settings) {
  std::vector<FoundPrinter> found = find_local_printers(SystemRoots{}, read_usb_device_id);
  std::string queue_problem;
  std::vector<FoundPrinter> queues = find_print_queues(&queue_problem);
  found.insert(found.end(), queues.begin(), queues.end());
  return format_printer_list(found, queue_problem, printer_choice(settings));
}

}  // namespace kestravo
