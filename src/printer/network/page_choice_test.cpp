/*
 * Checks the choice between ESC/P bytes and a page by running the functions of page_choice.h over
 * tables of values, with no server or printer involved. Each test keeps its rows in a local Case
 * array and walks them in one loop, so a new rule is covered by adding a row. Where a function can
 * refuse, an expected nullopt stands for the refusal, and presence is compared before anything is
 * dereferenced. That comparison is an ASSERT, so a mismatch ends the whole test, while a failed
 * EXPECT lets the remaining rows run.
 */
#include "printer/network/page_choice.h"

#include <gtest/gtest.h>

namespace kestravo {
namespace {

// "dots@[::1]:631?document=page" must leave "dots@[::1]:631", with the colons of the IPv6 address
// untouched. An empty value is accepted with an empty destination, whereas "q?" is refused: a
// question mark has to be followed by an option.
TEST(PageChoice, QueueValueTakesOnlyTheDocumentOption) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> destination;  // nullopt: refused
    // Rows that leave this out expect no choice at all, which is not the same as kRaw.
    std::optional<QueueDocument> document = std::nullopt;
  } const cases[] = {
      {"no option", "laser@host:631", "laser@host:631"},
      {"the default queue", "", ""},
      {"raw", "laser?document=raw", "laser", QueueDocument::kRaw},
      {"page", "dots@[::1]:631?document=page", "dots@[::1]:631", QueueDocument::kPage},
      {"the last of two wins", "q?document=raw&document=page", "q", QueueDocument::kPage},
      {"an unknown value", "q?document=pdf", std::nullopt},
      {"an unknown option", "q?waitjob=false", std::nullopt},
      {"an empty option", "q?", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const std::optional<QueueValue> parsed = parse_queue_value(c.value, &why);
    ASSERT_EQ(parsed.has_value(), c.destination.has_value()) << why;
    if (!parsed) {
      // Just the end of the reason is fixed; the unknown value, the unknown option and the empty
      // option must all finish with this hint.
      EXPECT_TRUE(why.ends_with("it takes ?document=raw or ?document=page")) << why;
      continue;
    }
    EXPECT_EQ(parsed->destination, *c.destination);
    EXPECT_EQ(parsed->document, c.document);
  }
}

TEST(PageChoice, OnlyRawQueuesAndNinePinDriversGetTheBytes) {
  // Shared by the rows that turn on the make and model: with PDF on offer, a lack of it cannot be
  // why a row expects kRaw. An empty list means the formats are not known and still gives the
  // page.
  const std::vector<std::string> with_pdf{"application/octet-stream", "application/pdf"};
  struct Case {
    const char* name;
    QueueFacts facts;
    QueueDocument document;
  } const cases[] = {
      {"the server's raw queue", {"Local Raw Printer", with_pdf}, QueueDocument::kRaw},
      {"no make and model (a driver not read yet)", {"", {}}, QueueDocument::kPage},
      {"a 9-pin driver", {"Epson 9-Pin Series", with_pdf}, QueueDocument::kRaw},
      {"a 9 pin driver, other case", {"DOT MATRIX 9 PIN", with_pdf}, QueueDocument::kRaw},
      {"a PostScript driver", {"Test PostScript Printer", with_pdf}, QueueDocument::kPage},
      {"a 24-pin driver", {"Epson 24-Pin Series", with_pdf}, QueueDocument::kPage},
      {"a driverless queue, formats not known", {"Example Printer", {}}, QueueDocument::kPage},
      {"a driver without PDF",
       {"Label Printer", {"application/vnd.cups-raster"}},
       QueueDocument::kRaw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guess_queue_document(c.facts).document, c.document);
  }
}

// A size needs two positive numbers and a unit of in or mm: "x_0x297mm" fails on its zero width,
// "x_ax297mm" on a width that is no number, "iso_a4_210x297cm" on its unit.
TEST(PageChoice, MediaNamesGiveTheirSize) {
  struct Case {
    const char* name;
    std::optional<SheetSize> size;
  } const cases[] = {
      {"na_letter_8.5x11in", SheetSize{8.5, 11}},
      {"iso_a4_210x297mm", SheetSize{210 / 25.4, 297 / 25.4}},
      {"custom_max_8.5x14in", SheetSize{8.5, 14}},
      {"na_letter", std::nullopt},
      {"iso_a4_210x297cm", std::nullopt},
      {"x_0x297mm", std::nullopt},
      {"x_ax297mm", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SheetSize> size = pwg_media_size(c.name);
    ASSERT_EQ(size.has_value(), c.size.has_value());
    if (!size) continue;
    EXPECT_DOUBLE_EQ(size->width_in, c.size->width_in);
    EXPECT_DOUBLE_EQ(size->height_in, c.size->height_in);
  }
}

// Of 300 and 720 the second is expected, although 300 is nearer 360, because 720 is 10 x 72 and
// 300 is no multiple of 72. Of 300 and 420 neither is a multiple and both are 60 away, so the
// higher wins. RS300-600 gives 300, 60 away against 240 for 600.
TEST(PageChoice, PrinterGetsAFormatItTakesAtOneOfItsResolutionsOnItsMedia) {
  struct Case {
    const char* name;
    PrinterOffer offer;
    std::optional<PageKind> kind;  // nullopt: refused
    int dpi = 0;
    bool mono = false;
    std::string media = {};
  } const cases[] = {
      {"PDF first, the picture's own resolution, the default media",
       {{"image/urf", "image/pwg-raster", "application/pdf"},
        "iso_a4_210x297mm",
        {},
        {600},
        {300, 600},
        {},
        {}},
       PageKind::kPdf,
       360,
       false,
       "iso_a4_210x297mm"},
      {"PWG raster next, a multiple of 72 before a nearer resolution",
       {{"image/pwg-raster", "image/urf"},
        "",
        {"na_letter_8.5x11in"},
        {},
        {300, 720},
        {"black_1", "srgb_8"},
        {}},
       PageKind::kPwgRaster,
       720,
       false,
       "na_letter_8.5x11in"},
      {"PWG raster without a multiple of 72: the nearest 360, the higher of two",
       {{"image/pwg-raster"}, "na_letter_8.5x11in", {}, {}, {300, 420}, {"black_1", "sgray_8"}, {}},
       PageKind::kPwgRaster,
       420,
       true,
       "na_letter_8.5x11in"},
      {"PWG raster at the printer's resolution when it names none of its own",
       {{"image/pwg-raster"}, "", {}, {600}, {}, {"srgb_8"}, {}},
       PageKind::kPwgRaster,
       600},
      {"Apple raster last, its resolutions from RS",
       {{"image/urf"}, "roll_max_36x500in", {}, {}, {}, {}, {"W8", "RS300-600", "SRGB24"}},
       PageKind::kAppleRaster,
       300,
       false,
       "roll_max_36x500in"},
      {"a raster without any resolution",
       {{"image/urf"}, "", {}, {}, {}, {}, {"W8"}},
       std::nullopt},
      {"none of the three formats",
       {{"application/postscript"}, "", {}, {}, {}, {}, {}},
       std::nullopt},
      {"media without a size: letter",
       {{"application/pdf"}, "auto", {"tray-1"}, {}, {}, {}, {}},
       PageKind::kPdf,
       360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const std::optional<PagePlan> plan = plan_page(c.offer, &why);
    ASSERT_EQ(plan.has_value(), c.kind.has_value()) << why;
    if (!plan) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(plan->kind, *c.kind);
    EXPECT_EQ(plan->dpi, c.dpi);
    EXPECT_EQ(plan->mono, c.mono);
    EXPECT_EQ(plan->media, c.media);
    // Rows without a media name expect the letter fallback; Case holds no sheet of its own, so the
    // size is compared for these rows alone.
    if (c.media.empty()) {
      EXPECT_DOUBLE_EQ(plan->sheet.width_in, 8.5);
      EXPECT_DOUBLE_EQ(plan->sheet.height_in, 11.0);
    }
  }
}

}  // namespace
}  // namespace kestravo
