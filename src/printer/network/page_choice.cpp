/*
 * Works out how a print job should reach its printer: as raw data or as a drawn page, and for a
 * page in which format, resolution, colour mode and sheet size. A queue setting is parsed for an
 * explicit choice, or the choice is guessed from the facts known about the queue; separately, a
 * printer's advertised abilities are turned into a page plan. The functions keep no state between
 * calls. Where parsing or planning fails, the result is empty and the reason is written through
 * the why pointer, which must then be valid.
 */
#include "printer/network/page_choice.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/report_text.h"

namespace kestravo {

namespace {

// Changes only ASCII capitals, whatever the locale; other bytes pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

bool has(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::optional<double> number(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The end check refuses trailing text such as "8.5a". Writing !(value > 0) also refuses NaN,
  // which fails every comparison, and the upper bound refuses infinity.
  if (end != copy.c_str() + copy.size() || !(value > 0) || value > 10000) return std::nullopt;
  return value;
}

// The raster's resolution: the printer's nearest 360 dots an inch (the
// higher of two as near), one that is a multiple of 72 before any other (the
// picture is drawn exactly at those).
int nearest_360(const std::vector<int>& resolutions) {
  std::vector<int> whole;
  for (const int r : resolutions) {
    if (r > 0 && r % 72 == 0) whole.push_back(r);
  }
  int best = 0;
  // Without a multiple of 72 the full list competes: {300, 600} gives 300, 60 away against 240.
  // With {300, 720} only 720 is considered, though 300 is nearer.
  for (const int r : whole.empty() ? resolutions : whole) {
    if (r <= 0) continue;
    if (best == 0 || std::abs(r - 360) < std::abs(best - 360) ||
        (std::abs(r - 360) == std::abs(best - 360) && r > best)) {
      best = r;
    }
  }
  // Stays 0 when no resolution is positive; plan_page treats that as failure.
  return best;
}

// The resolutions of an urf-supported "RS300-600" entry.
std::vector<int> urf_resolutions(const std::vector<std::string>& urf) {
  std::vector<int> found;
  for (const std::string& entry : urf) {
    if (!entry.starts_with("RS")) continue;
    std::string_view rest = std::string_view(entry).substr(2);
    // "RS300-600" yields 300, then 600. A part that is not wholly a positive integer is skipped,
    // and the parts after it are still read.
    while (!rest.empty()) {
      const std::size_t dash = rest.find('-');
      const std::string_view part = rest.substr(0, dash);
      int value = 0;
      const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
      if (error == std::errc() && end == part.data() + part.size() && value > 0)
        found.push_back(value);
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
  }
  return found;
}

}  // namespace

std::optional<QueueValue> parse_queue_value(std::string_view value, std::string* why) {
  QueueValue parsed;
  const std::size_t question = value.find('?');
  // Without a '?' the position is npos, so substr takes the whole value as destination.
  parsed.destination = std::string(value.substr(0, question));
  if (question == std::string_view::npos) return parsed;
  std::string_view options = value.substr(question + 1);
  // Options as a device URI carries them: NAME=VALUE, joined with '&'.
  while (true) {
    // Each round takes one option, so a repeated one overrides the earlier:
    // "document=raw&document=page" ends as page. An empty option, as after a bare '?' or a
    // trailing '&', is refused.
    const std::size_t amp = options.find('&');
    const std::string_view option = options.substr(0, amp);
    if (option == "document=raw") {
      parsed.document = QueueDocument::kRaw;
    } else if (option == "document=page") {
      parsed.document = QueueDocument::kPage;
    } else {
      *why = "cups: '" + printable_for_report(option) +
             "' is not an option of a queue; it takes ?document=raw or ?document=page";
      return std::nullopt;
    }
    if (amp == std::string_view::npos) break;
    options.remove_prefix(amp + 1);
  }
  return parsed;
}

// The tests run from most to least specific and the first match wins; the text beside the result
// gives the ground for it.
QueueGuess guess_queue_document(const QueueFacts& facts) {
  const std::string model = lower(facts.make_and_model);
  if (model == "local raw printer") return {QueueDocument::kRaw, "raw queue"};
  if (model.find("9-pin") != std::string::npos || model.find("9 pin") != std::string::npos) {
    return {QueueDocument::kRaw,
            "9-pin ESC/P driver " + printable_for_report(facts.make_and_model)};
  }
  // An empty format list counts as unknown, not as lacking PDF, so it falls through to page.
  if (!facts.formats.empty() && !has(facts.formats, "application/pdf")) {
    return {QueueDocument::kRaw,
            "driver " + printable_for_report(facts.make_and_model) + ", no PDF"};
  }
  if (model.empty()) return {QueueDocument::kPage, "no make and model given"};
  return {QueueDocument::kPage, "driver " + printable_for_report(facts.make_and_model)};
}

std::string_view queue_document_word(QueueDocument document) {
  return document == QueueDocument::kRaw ? "raw" : "page";
}

std::optional<SheetSize> pwg_media_size(std::string_view name) {
  // CLASS_NAME_WIDTHxHEIGHTUNIT: the size is the part after the last '_'.
  const std::size_t underscore = name.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view size = name.substr(underscore + 1);
  double unit = 0;
  if (size.ends_with("in")) {
    unit = 1.0;
  } else if (size.ends_with("mm")) {
    unit = 1.0 / 25.4;
  } else {
    return std::nullopt;
  }
  size.remove_suffix(2);
  const std::size_t x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const std::optional<double> width = number(size.substr(0, x));
  const std::optional<double> height = number(size.substr(x + 1));
  if (!width || !height) return std::nullopt;
  // Sizes come out in inches: "iso_a4_210x297mm" gives 210 / 25.4 by 297 / 25.4, about 8.27 by
  // 11.69.
  return SheetSize{*width * unit, *height * unit};
}

// The first format matched decides, in the order PDF, PWG raster, Apple raster.
std::optional<PagePlan> plan_page(const PrinterOffer& offer, std::string* why) {
  PagePlan plan;
  if (has(offer.formats, "application/pdf")) {
    plan.kind = PageKind::kPdf;
    plan.mime = "application/pdf";
    // The picture in the PDF keeps its own 360 dots an inch: the printer
    // draws the page at its own resolution.
  } else if (has(offer.formats, "image/pwg-raster")) {
    plan.kind = PageKind::kPwgRaster;
    plan.mime = "image/pwg-raster";
    plan.dpi =
        nearest_360(offer.pwg_resolutions.empty() ? offer.resolutions : offer.pwg_resolutions);
    // Colour needs this exact entry, so an empty type list gives a mono plan.
    plan.mono = !has(offer.pwg_types, "srgb_8");
    if (plan.dpi == 0) {
      *why = "the printer takes PWG raster but names no resolution for it";
      return std::nullopt;
    }
  } else if (has(offer.formats, "image/urf")) {
    plan.kind = PageKind::kAppleRaster;
    plan.mime = "image/urf";
    const std::vector<int> urf = urf_resolutions(offer.urf);
    plan.dpi = nearest_360(urf.empty() ? offer.resolutions : urf);
    plan.mono = !has(offer.urf, "SRGB24");
    if (plan.dpi == 0) {
      *why = "the printer takes Apple raster but names no resolution for it";
      return std::nullopt;
    }
  } else {
    std::string formats;
    for (const std::string& format : offer.formats)
      formats += (formats.empty() ? "" : ",") + format;
    *why = "the printer takes none of PDF, PWG raster and Apple raster (it takes " +
           printable_for_report(formats.empty() ? "nothing it names" : formats) + ")";
    return std::nullopt;
  }
  // The default medium is tried before the loaded ones, and the first name with a readable size
  // wins. If none has one, the plan still succeeds with its sheet and media left as PagePlan
  // initialises them.
  std::vector<std::string> media{offer.media_default};
  media.insert(media.end(), offer.media_ready.begin(), offer.media_ready.end());
  for (const std::string& name : media) {
    if (const std::optional<SheetSize> sheet = pwg_media_size(name)) {
      plan.sheet = *sheet;
      plan.media = name;
      break;
    }
  }
  return plan;
}

}  // namespace kestravo
