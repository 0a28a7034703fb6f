/*
 * Asks a CUPS server about one queue in a single request and builds the page plan from the reply.
 * ask_queue() fills a QueueAnswer, whose facts suit guess_queue_document() and whose default media
 * queue_page_plan() turns into a sheet.
 */
#include "printer/network/queue_document.h"

#include <iterator>
#include <memory>

#include "printer/network/cups_library.h"

namespace kestravo {

namespace {

std::string first_string(ipp_t* response, const char* name) {
  // IPP_TAG_ZERO accepts any value type, since the make and model is text and the media a keyword
  // or a name.
  ipp_attribute_t* attribute = cups_api().ippFindAttribute(response, name, IPP_TAG_ZERO);
  const char* value =
      attribute != nullptr ? cups_api().ippGetString(attribute, 0, nullptr) : nullptr;
  return value != nullptr ? value : "";
}

}  // namespace

bool ask_queue(http_t* http, const std::string& printer_uri, QueueAnswer* answer) {
  ipp_t* request = cups_api().ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                          printer_uri.c_str());
  const char* wanted[] = {"printer-make-and-model", "document-format-supported", "media-default"};
  cups_api().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                           static_cast<int>(std::size(wanted)), nullptr, wanted);
  // cupsDoRequest frees the request, whatever the outcome; the response is the caller's to delete.
  ipp_t* response = cups_api().cupsDoRequest(http, request, "/");
  if (response == nullptr || !ipp_succeeded(cups_api().cupsLastError())) {
    // An error status can still come with a response, which has to be freed; *answer is untouched
    // on this path.
    if (response != nullptr) cups_api().ippDelete(response);
    return false;
  }
  answer->facts.make_and_model = first_string(response, "printer-make-and-model");
  answer->media_default = first_string(response, "media-default");
  // Cleared so that a reused answer does not keep an earlier queue's formats.
  answer->facts.formats.clear();
  ipp_attribute_t* formats =
      cups_api().ippFindAttribute(response, "document-format-supported", IPP_TAG_ZERO);
  for (int i = 0; formats != nullptr && i < cups_api().ippGetCount(formats); ++i) {
    if (const char* format = cups_api().ippGetString(formats, i, nullptr)) {
      answer->facts.formats.emplace_back(format);
    }
  }
  cups_api().ippDelete(response);
  return true;
}

PagePlan queue_page_plan(const QueueAnswer& answer) {
  PagePlan plan;
  // "iso_a4_210x297mm" sets both sheet and name; an empty or sizeless name sets neither, so an
  // empty plan.media goes with letter.
  if (const std::optional<SheetSize> sheet = pwg_media_size(answer.media_default)) {
    plan.sheet = *sheet;
    plan.media = answer.media_default;
  }
  return plan;
}

}  // namespace kestravo
