/*
 * Turns the state attributes of an IPP response into a JobLook and then into a short text saying
 * why a job is stuck. read_printer_state() fills the printer's part, with the reasons flattened by
 * keywords() into one comma-joined string; waiting_reason() later splits that string through
 * stopping_reason(), which asks reason_stops() about one word at a time. The CUPS library must be
 * loaded before the functions that take a response are called.
 */
#include "printer/network/printer_reasons.h"

#include <algorithm>
#include <iterator>

#include "printer/network/cups_library.h"

namespace kestravo {

bool reason_stops(std::string_view reason) {
  // Tested before the list, so "media-empty-warning" does not stop a job while "media-empty-error"
  // does.
  if (reason.ends_with("-warning")) return false;
  for (const std::string_view suffix : {"-error", "-report"}) {
    if (reason.ends_with(suffix)) {
      reason.remove_suffix(suffix.size());
      break;
    }
  }
  constexpr std::string_view kStopping[] = {
      "media-empty",      "media-jam",          "media-needed",        "offline",
      "cover-open",       "door-open",          "interlock-open",      "other",
      "paused",           "shutdown",           "toner-empty",         "marker-supply-empty",
      "output-area-full", "input-tray-missing", "output-tray-missing", "spool-area-full",
  };
  // The whole word must match what is left after one suffix is cut, so "media-low" or "none" stops
  // nothing.
  return std::find(std::begin(kStopping), std::end(kStopping), reason) != std::end(kStopping);
}

std::string stopping_reason(const std::string& joined) {
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view reason = rest.substr(0, comma);
    if (reason_stops(reason)) return std::string(reason);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // last word would be read forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

// Compares whole words, suffix included: "media-empty" is not found in "media-empty-error".
bool has_keyword(const std::string& joined, std::string_view keyword) {
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == keyword) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string keywords(ipp_t* response, const char* name) {
  std::string joined;
  ipp_attribute_t* attribute = cups_api().ippFindAttribute(response, name, IPP_TAG_ZERO);
  for (int i = 0; attribute != nullptr && i < cups_api().ippGetCount(attribute); ++i) {
    const char* value = cups_api().ippGetString(attribute, i, nullptr);
    if (value == nullptr) continue;
    if (!joined.empty()) joined += ',';
    joined += value;
  }
  return joined;
}

// An attribute the response lacks leaves its field as it was, except the reasons, which are
// overwritten and become empty.
void read_printer_state(ipp_t* response, JobLook* seen) {
  if (ipp_attribute_t* state =
          cups_api().ippFindAttribute(response, "printer-state", IPP_TAG_ENUM)) {
    seen->printer_state = static_cast<ipp_pstate_t>(cups_api().ippGetInteger(state, 0));
  }
  seen->printer_reasons = keywords(response, "printer-state-reasons");
  if (ipp_attribute_t* message =
          cups_api().ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT)) {
    if (const char* text = cups_api().ippGetString(message, 0, nullptr))
      seen->printer_message = text;
  }
  if (ipp_attribute_t* accepting =
          cups_api().ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) {
    seen->accepting = cups_api().ippGetBoolean(accepting, 0) != 0;
  }
}

// The order matters: a held job is reported as held even when the printer is stopped too. A
// stopped printer with "media-low-warning,media-jam-error" gives "media-jam-error"; when no word
// counts as stopping, the whole list is shown.
std::string waiting_reason(const JobLook& seen) {
  if (seen.job_state == IPP_JSTATE_HELD) return "the job is held (" + seen.job_reasons + ")";
  if (seen.printer_state == IPP_PSTATE_STOPPED) {
    const std::string reason = stopping_reason(seen.printer_reasons);
    return "the printer is stopped (" + (reason.empty() ? seen.printer_reasons : reason) + ")";
  }
  if (const std::string reason = stopping_reason(seen.printer_reasons); !reason.empty()) {
    return "the printer reports " + reason;
  }
  return {};
}

}  // namespace kestravo
