// What a print queue is sent, asked of its CUPS server: the queue's make and
// model and formats (Get-Printer-Attributes), judged by
// guess_queue_document() (page_choice.h), and the sheet its page goes on.
//
// Errors: false when the server gave no answer (cupsLastError() says why);
// nothing throws.
#pragma once

#include <cups/cups.h>

#include <optional>
#include <string>

#include "printer/network/page_choice.h"

namespace kestravo {

struct QueueAnswer {
  QueueFacts facts;
  std::string media_default;  // empty when the queue names none
};
// Asks the server on `http` about the queue `printer_uri`; the CUPS library
// must be loaded.
bool ask_queue(http_t* http, const std::string& printer_uri, QueueAnswer* answer);

// The page a queue that gets one is sent: PDF at the picture's own 360 dots
// an inch, on the queue's default media (letter when it has none with a
// size).
PagePlan queue_page_plan(const QueueAnswer& answer);

}  // namespace kestravo
