// The built program printing the flag on printers that do not take ESC/P:
// queues of a private CUPS server with drivers (an IPP Everywhere queue, a
// PostScript printer's) and IPP printers without a queue (ippeveprinter).
// A raw queue still gets exactly the bytes; every other printer gets the
// printed picture as a page, judged as a picture: the flag's box is 7.05 in
// wide, to a dot of the resolution, at the same place on the sheet whatever
// the printer. The line after the screen names the job.
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"
#include "session_checks.h"
#include "support/child_process.h"
#include "support/ipp_everywhere_printer.h"
#include "support/private_cups_server.h"
#include "support/temp_folder.h"

namespace kestravo::e2e {
namespace {

using test_support::IppEverywherePrinter;
using test_support::PrivateCupsServer;
using test_support::TempFolder;

// A page as grey dots, 0 black to 255 white.
struct Picture {
  int width = 0;
  int height = 0;
  double dpi = 0;
  std::vector<std::uint8_t> grey;
};

// A binary PGM file (P5, 8 bits) as a picture.
std::optional<Picture> read_pgm(const std::string& path, double dpi) {
  std::ifstream in(path, std::ios::binary);
  // The header's four words, with any "# ..." comment lines between them.
  std::vector<std::string> words;
  while (words.size() < 4 && in) {
    if (in >> std::ws && in.peek() == '#') {
      std::string comment;
      std::getline(in, comment);
      continue;
    }
    std::string word;
    if (in >> word) words.push_back(word);
  }
  Picture picture;
  picture.dpi = dpi;
  if (words.size() != 4 || words[0] != "P5" || words[3] != "255") return std::nullopt;
  picture.width = std::stoi(words[1]);
  picture.height = std::stoi(words[2]);
  in.get();
  picture.grey.resize(static_cast<std::size_t>(picture.width) * picture.height);
  if (!in.read(reinterpret_cast<char*>(picture.grey.data()),
               static_cast<std::streamsize>(picture.grey.size()))) {
    return std::nullopt;
  }
  return picture;
}

bool run_tool(const std::vector<std::string>& args) {
  const auto status = test_support::wait_for_exit(test_support::spawn_quiet(args));
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// PDF through pdftoppm, PostScript through Ghostscript, at `dpi`.
std::optional<Picture> rasterise(const std::string& document, bool postscript, double dpi) {
  const TempFolder folder("kestravo-page");
  const std::string in = folder.write_file(postscript ? "page.ps" : "page.pdf", document);
  const std::string out = folder.path() + "/page.pgm";
  const std::string resolution = std::to_string(static_cast<int>(dpi));
  const bool drawn =
      postscript ? run_tool({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pgmraw",
                             "-r" + resolution, "-dLastPage=1", "-sOutputFile=" + out, in})
                 : run_tool({"pdftoppm", "-gray", "-r", resolution, "-f", "1", "-l", "1",
                             "-singlefile", in, folder.path() + "/page"});
  if (!drawn) return std::nullopt;
  return read_pgm(out, dpi);
}

// The first page of a PWG raster through the CUPS image library.
std::optional<Picture> read_pwg_raster(const std::string& document) {
  const TempFolder folder("kestravo-page");
  const std::string path = folder.write_file("page.pwg", document);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  cups_raster_t* raster = cupsRasterOpen(fd.get(), CUPS_RASTER_READ);
  if (raster == nullptr) return std::nullopt;
  cups_page_header2_t header{};
  std::optional<Picture> picture;
  if (cupsRasterReadHeader2(raster, &header) != 0 && header.cupsBitsPerPixel > 0) {
    Picture p;
    p.width = static_cast<int>(header.cupsWidth);
    p.height = static_cast<int>(header.cupsHeight);
    p.dpi = header.HWResolution[0];
    p.grey.resize(static_cast<std::size_t>(p.width) * p.height);
    std::vector<std::uint8_t> line(header.cupsBytesPerLine);
    bool whole = true;
    for (int y = 0; y < p.height && whole; ++y) {
      whole = cupsRasterReadPixels(raster, line.data(), header.cupsBytesPerLine) ==
              header.cupsBytesPerLine;
      for (int x = 0; x < p.width; ++x) {
        std::uint8_t value = 255;
        const unsigned bits = header.cupsBitsPerPixel;
        if (bits == 1) {
          // black_1: a set bit is black.
          value = (line[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
        } else if (bits == 8) {
          value = line[x];  // sgray_8
        } else if (bits == 24) {
          const std::size_t at = static_cast<std::size_t>(x) * 3;  // srgb_8
          value = static_cast<std::uint8_t>(
              (line[at] * 30 + line[at + 1] * 59 + line[at + 2] * 11) / 100);
        }
        p.grey[static_cast<std::size_t>(y) * p.width + x] = value;
      }
    }
    if (whole) picture = std::move(p);
  }
  cupsRasterClose(raster);
  return picture;
}

// A page of any of the kinds a printer was sent.
std::optional<Picture> page_picture(const std::string& document, double pdf_dpi) {
  if (document.starts_with("%PDF")) return rasterise(document, false, pdf_dpi);
  if (document.starts_with("%!")) return rasterise(document, true, pdf_dpi);
  if (document.starts_with("RaS2")) return read_pwg_raster(document);
  return std::nullopt;
}

// Where the flag stands: the box around every dark dot, in inches from the
// sheet's top left corner, left, top and width.
std::array<double, 3> flag_box(const Picture& p) {
  int left = p.width;
  int right = -1;
  int top = p.height;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (p.grey[static_cast<std::size_t>(y) * p.width + x] >= 128) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
    }
  }
  return {left / p.dpi, top / p.dpi, (right - left + 1) / p.dpi};
}

// One dot of the page's resolution, as a distance on the sheet (and a hair
// more, for the division).
double one_dot(const Picture& p) {
  return 1.0 / p.dpi + 1e-9;
}

std::string after_screen(const std::string& printer, const std::string& job) {
  return "kestravo: " + printer + ": sent the large flag (14109 bytes), printed as " + job + "\n";
}

ProgramRun::Start printer_run(const std::string& printer, const PrivateCupsServer& cups) {
  ProgramRun::Start how;
  how.capture_stderr = true;
  how.env = {{"KESTRAVO_PRINTER", printer},
             {"CUPS_SERVER", cups.server()},
             {"KESTRAVO_PRINTER_TIMEOUT_MS", "3000"}};
  return how;
}

// One run per kind of printer, each to its end: the raw queue gets the
// bytes; every other printer the page, the flag at true size, at the same
// place on the sheet.
TEST(PagePrinters, EachKindOfPrinterGetsWhatItCanPrint) {
  PrivateCupsServer cups;
  if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  IppEverywherePrinter every;
  if (std::string why; !every.start("application/pdf,image/pwg-raster,image/urf", &why)) {
    GTEST_SKIP() << "no IPP Everywhere printer: " << why;
  }
  IppEverywherePrinter raster_only;
  if (std::string why; !raster_only.start("image/pwg-raster", &why)) {
    GTEST_SKIP() << "no IPP Everywhere printer: " << why;
  }
  if (std::string why; !cups.add_postscript_queue("psq", &why)) GTEST_SKIP() << why;
  if (std::string why; !cups.add_everywhere_queue("everyq", every.uri(), &why)) GTEST_SKIP() << why;

  // --list-printers says which queues get the page.
  const CommandResult list =
      run_without_terminal(kBinary, {"--list-printers"}, {{"CUPS_SERVER", cups.server()}});
  std::vector<std::string> lines;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    line.erase(
        std::unique(line.begin(), line.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
        line.end());
    if (line.starts_with("cups ")) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u) << list.out;
  EXPECT_EQ(lines[0],
            "cups KESTRAVO_PRINTER=cups:everyq gets a PDF page (driver Printer - IPP Everywhere), "
            "device " +
                every.uri());
  EXPECT_EQ(lines[1],
            "cups KESTRAVO_PRINTER=cups:psq gets a PDF page (driver Test PostScript Printer), "
            "device capture:/job");
  EXPECT_EQ(lines[2],
            "cups KESTRAVO_PRINTER=cups:testq gets the bytes raw (raw queue), device capture:/job");

  const std::string printout = file_printout();
  ASSERT_EQ(printout.size(), 14109u);
  // Where each kind's page is found once printed.
  const auto queue_job = [&](int id) { return cups.wait_printed(id, std::chrono::seconds(30)); };
  const auto ipp_document = [](const IppEverywherePrinter& printer) -> std::optional<std::string> {
    if (!printer.wait_printed(1, std::chrono::seconds(30))) return std::nullopt;
    return printer.printed().back();
  };
  struct Case {
    const char* name;
    std::string printer;
    std::string job;  // as the line after the screen names it
    std::function<std::optional<std::string>()> printed;
    bool raw = false;
  } const kCases[] = {
      {"a raw queue", "cups:testq", "testq-1", [&] { return queue_job(1); }, true},
      {"a PostScript printer's queue", "cups:psq", "psq-2", [&] { return queue_job(2); }},
      {"an IPP Everywhere queue", "cups:everyq", "everyq-3", [&] { return ipp_document(every); }},
      {"an IPP printer that takes PDF", every.uri(), "job 2",
       [&]() -> std::optional<std::string> {
         if (!every.wait_printed(2, std::chrono::seconds(30))) return std::nullopt;
         return every.printed().back();
       }},
      {"an IPP printer that takes PWG raster only", raster_only.uri(), "job 1",
       [&] { return ipp_document(raster_only); }},
      // The library trusts the printer's own certificate on first use (in the
      // run's HOME).
      {"an IPP printer over TLS", every.uri("ipps"), "job 3",
       [&]() -> std::optional<std::string> {
         if (!every.wait_printed(3, std::chrono::seconds(30))) return std::nullopt;
         return every.printed().back();
       }},
      // The printer value's choice over the guess.
      {"a PostScript printer's queue told raw", "cups:psq?document=raw", "psq-4",
       [&] { return queue_job(4); }, true},
      {"a raw queue told page", "cups:testq?document=page", "testq-5",
       [&] { return queue_job(5); }},
  };
  std::optional<std::array<double, 3>> first_box;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(kBinary);
    ProgramRun::Start how = printer_run(c.printer, cups);
    how.env.emplace_back("HOME", run.folder());
    ASSERT_TRUE(start_large_flag(run, how, ""));
    PtyDriver& d = run.driver();
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(60)), exited_with(0)) << d.dump();
    EXPECT_EQ(d.screen_text(), flag_screen("", {}));
    EXPECT_EQ(d.stderr_text(), after_screen(c.printer, c.job));
    const std::optional<std::string> printed = c.printed();
    ASSERT_TRUE(printed) << "the printer printed nothing";
    if (c.raw) {
      EXPECT_TRUE(*printed == printout) << printed->size() << " bytes, not the file printer's";
      continue;
    }
    const std::optional<Picture> page = page_picture(*printed, 360);
    ASSERT_TRUE(page) << "not a page: " << printed->substr(0, 16);
    // The sheet is letter, as every printer here has it by default.
    EXPECT_NEAR(page->width / page->dpi, 8.5, one_dot(*page));
    EXPECT_NEAR(page->height / page->dpi, 11.0, one_dot(*page));
    const std::array<double, 3> box = flag_box(*page);
    EXPECT_NEAR(box[2], 7.05, one_dot(*page)) << "the flag is not at true size";
    if (!first_box) first_box = box;
    EXPECT_NEAR(box[0], (*first_box)[0], one_dot(*page) + 1.0 / 360) << "the flag stands elsewhere";
    EXPECT_NEAR(box[1], (*first_box)[1], one_dot(*page) + 1.0 / 360) << "the flag stands elsewhere";
  }
}

// An IPP printer switched off, when the flag is sent or while it prints the
// page, and switched on again: message A, and ENTER while it is still off
// sends nothing. Once it is on, ENTER prints the page once: the job it
// forgot while off (message D, as a job ended unprinted) is sent anew.
TEST(PagePrinters, IppPrinterSwitchedOffAndOnPrintsThePageOnce) {
  PrivateCupsServer cups;  // only its CUPS_SERVER: nothing goes there
  if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  struct Case {
    const char* name;
    bool while_printing;
    std::string job;  // as the line after the screen names it
  } const kCases[] = {
      {"when the flag is sent", false, "job 1"},
      // Its job numbers start again at 1.
      {"while it prints", true, "job 1 (job 1 was lost)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    IppEverywherePrinter printer;
    if (std::string why; !printer.start("application/pdf", &why)) {
      GTEST_SKIP() << "no IPP Everywhere printer: " << why;
    }
    if (c.while_printing) {
      printer.next_job("hold");
    } else {
      printer.stop();
    }
    ProgramRun run(kBinary);
    ASSERT_TRUE(start_large_flag(run, printer_run(printer.uri(), cups), ""));
    PtyDriver& d = run.driver();
    std::vector<std::string> messages{kMessageA};
    if (c.while_printing) {
      ASSERT_TRUE(printer.wait_holding(std::chrono::seconds(30)));
      printer.stop();
    } else {
      ASSERT_TRUE(wait_for_screen(d, flag_screen("", messages), std::chrono::seconds(30)))
          << d.dump();
      ASSERT_TRUE(d.press(Key::enter));
      messages.push_back(kMessageA);
    }
    ASSERT_TRUE(wait_for_screen(d, flag_screen("", messages), std::chrono::seconds(30)))
        << d.dump();
    std::string why;
    ASSERT_TRUE(printer.start_again(&why)) << why;
    ASSERT_TRUE(d.press(Key::enter));
    if (c.while_printing) {
      messages.push_back(kMessageD);
      ASSERT_TRUE(wait_for_screen(d, flag_screen("", messages), std::chrono::seconds(30)))
          << d.dump();
      ASSERT_TRUE(d.press(Key::enter));
    }
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(60)), exited_with(0)) << d.dump();
    EXPECT_EQ(d.stderr_text(), after_screen(printer.uri(), c.job));
    ASSERT_TRUE(printer.wait_printed(1, std::chrono::seconds(30)));
    const std::vector<std::string> printed = printer.printed();
    ASSERT_EQ(printed.size(), 1u) << "printed more than once";
    const std::optional<Picture> page = page_picture(printed.front(), 360);
    ASSERT_TRUE(page);
    EXPECT_NEAR(flag_box(*page)[2], 7.05, one_dot(*page));
  }
}

// A key while the IPP printer's job is followed ends the wait at once, as
// it does for a queue's job: ESC leaves with the job on the printer.
TEST(PagePrinters, KeyWhileTheIppPrintersJobIsFollowedEndsTheWait) {
  PrivateCupsServer cups;  // only its CUPS_SERVER: nothing goes there
  if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  IppEverywherePrinter printer;
  if (std::string why; !printer.start("application/pdf", &why)) {
    GTEST_SKIP() << "no IPP Everywhere printer: " << why;
  }
  printer.next_job("hold");
  ProgramRun run(kBinary);
  ASSERT_TRUE(start_large_flag(run, printer_run(printer.uri(), cups), ""));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(printer.wait_holding(std::chrono::seconds(30)));
  const auto pressed = Clock::now();
  ASSERT_TRUE(d.press(Key::escape));
  EXPECT_EQ(d.wait_exit(), exited_with(0)) << d.dump();
  EXPECT_LT(Clock::now() - pressed, std::chrono::seconds(2));
  // The recovery handler shows its message, then finds the ESC.
  EXPECT_EQ(d.screen_text(), flag_screen("", {kMessageA}));
  // The last look before the key may have come before the printer began.
  const std::string line = d.stderr_text();
  const std::string rest =
      "; the wait for it was stopped by a key; job 1 stays on the printer " + printer.uri() + "\n";
  EXPECT_TRUE(line == "kestravo: ipp: job 1 is printing" + rest ||
              line == "kestravo: ipp: job 1 is pending" + rest)
      << line;
}

// An IPP printer that asks for a password: "Invalid Drive.", and never a
// prompt of the CUPS library's own on the terminal; the line after the screen
// says why, and nothing is printed.
TEST(PagePrinters, IppPrinterThatAsksForAPasswordIsInvalidDriveWithoutAPrompt) {
  PrivateCupsServer cups;  // only its CUPS_SERVER: nothing goes there
  if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  IppEverywherePrinter printer;
  if (std::string why; !printer.start("application/pdf", &why, true)) {
    GTEST_SKIP() << "no IPP Everywhere printer: " << why;
  }
  ProgramRun run(kBinary);
  ProgramRun::Start how = printer_run(printer.uri("ipps"), cups);
  how.env.emplace_back("HOME", run.folder());
  ASSERT_TRUE(start_large_flag(run, how, ""));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageD}), std::chrono::seconds(30)))
      << d.dump();
  ASSERT_TRUE(d.press(Key::escape));
  EXPECT_EQ(d.wait_exit(std::chrono::seconds(30)), exited_with(0)) << d.dump();
  EXPECT_EQ(d.stderr_text(),
            "kestravo: ipp: creating the job on " + printer.uri("ipps") +
                ": Unauthorized; the job was not submitted: it was left before its end\n");
  EXPECT_TRUE(printer.printed().empty());
}

}  // namespace
}  // namespace kestravo::e2e
