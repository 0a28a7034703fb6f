// What a printer that is not a dot-matrix printer gets, and how: whether a
// print queue gets the ESC/P bytes or the printed picture as a page, the
// `?document=` option of a queue's printer value, and the page an IPP
// printer is sent (its format, resolution and sheet), all from what the
// server or the printer says about itself. Only looks at the words: nothing
// here talks to a server.
//
// Errors: nothing throws; a value that cannot be used gives nullopt with the
// reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestravo {

// What a print queue is sent.
enum class QueueDocument {
  kRaw,   // the ESC/P bytes as they are (application/vnd.cups-raw)
  kPage,  // the printed picture as a PDF page (application/pdf)
};

// A queue's printer value after "cups:": QUEUE[@HOST[:PORT]], then
// optionally "?document=raw" or "?document=page" (as a CUPS device URI
// carries its options).
struct QueueValue {
  std::string destination;                // QUEUE[@HOST[:PORT]]
  std::optional<QueueDocument> document;  // the choice the value makes, if any
};
std::optional<QueueValue> parse_queue_value(std::string_view value, std::string* why);

// What a CUPS server says about a queue.
struct QueueFacts {
  std::string make_and_model;        // printer-make-and-model
  std::vector<std::string> formats;  // document-format-supported; empty when not given
};
struct QueueGuess {
  QueueDocument document = QueueDocument::kRaw;
  std::string why;  // "raw queue", "9-pin ESC/P driver", "driver NAME"
};
// A queue without a driver (the make and model CUPS gives it, "Local Raw
// Printer") and one whose driver is a 9-pin ESC/P driver ("9-pin" or "9
// pin" in its make and model) get the bytes; a queue whose server does not
// take PDF for it gets them too. Every other queue gets the page, one
// without a make and model as well: a server names a raw queue so, and a
// queue whose driver it has not read yet names nothing.
QueueGuess guess_queue_document(const QueueFacts& facts);

// The word --list-printers and the report lines use: "raw" or "page".
std::string_view queue_document_word(QueueDocument document);

// A sheet's size from a PWG media name ("na_letter_8.5x11in",
// "iso_a4_210x297mm"), in inches; nullopt for a name without its size.
struct SheetSize {
  double width_in = 0;
  double height_in = 0;
};
std::optional<SheetSize> pwg_media_size(std::string_view name);

// What an IPP printer says it takes (Get-Printer-Attributes).
struct PrinterOffer {
  std::vector<std::string> formats;      // document-format-supported
  std::string media_default;             // media-default
  std::vector<std::string> media_ready;  // media-ready
  // Resolutions, dots an inch across: the raster's own, else the printer's.
  std::vector<int> resolutions;        // printer-resolution-supported
  std::vector<int> pwg_resolutions;    // pwg-raster-document-resolution-supported
  std::vector<std::string> pwg_types;  // pwg-raster-document-type-supported
  std::vector<std::string> urf;        // urf-supported
};

// The page an IPP printer is sent.
enum class PageKind { kPdf, kPwgRaster, kAppleRaster };
struct PagePlan {
  PageKind kind = PageKind::kPdf;
  std::string mime;  // application/pdf, image/pwg-raster, image/urf
  int dpi = 360;
  SheetSize sheet{8.5, 11.0};
  bool mono = false;  // a raster printer that takes no colour (no srgb_8, no SRGB24)
  std::string media;  // the media name the sheet came from, or empty for letter
};
// PDF when the printer takes it, else PWG raster, else Apple raster. A PDF's
// picture is at its own 360 dots an inch; a raster at one of the printer's
// resolutions for it, the one nearest 360 (a multiple of 72 before any
// other, the higher one of two as near). On the default media, else the
// first ready one with a size, else letter. Nullopt with *why when it takes none of the three
// formats or names no resolution for the raster it takes.
std::optional<PagePlan> plan_page(const PrinterOffer& offer, std::string* why);

}  // namespace kestravo
