// The built program in a pseudo-terminal choosing a flag: what reaches the
// printer file, and what the screen shows when the program has ended.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"
#include "session_checks.h"
#include "support/flag_streams.h"

namespace kestravo::e2e {
namespace {

// Starts a run and answers the menu.
void start_and_answer(ProgramRun& run, const std::string& answer) {
  ASSERT_NO_FATAL_FAILURE(start_at_menu(run));
  ASSERT_TRUE(run.driver().write(answer + "\r"));
}

void expect_ended_normally(PtyDriver& d) {
  auto status = d.wait_exit();
  ASSERT_TRUE(status) << d.dump();
  EXPECT_EQ(*status, exited_with(0)) << d.dump();
  expect_terminal_given_back(d);
}

TEST(SmallFlag, KeysTypedAheadReachItAndAnEmptyOffsetEndsWithoutPrinting) {
  ProgramRun run(kBinary);
  std::string error;
  ASSERT_TRUE(run.start(&error)) << error;
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_title(d)) << d.dump();
  // The key for the title, the menu answer in lower case and the empty
  // offset, all typed before the menu is even drawn.
  ASSERT_TRUE(d.write(" s\r\r"));
  ASSERT_NO_FATAL_FAILURE(expect_ended_normally(d));
  EXPECT_EQ(d.screen_text(), small_flag_screen());
  EXPECT_FALSE(run.printer_bytes()) << "the printer was opened";
}

TEST(SmallFlag, OffsetSixtyIsEchoedAndPrinted) {
  ProgramRun run(kBinary);
  ASSERT_NO_FATAL_FAILURE(start_and_answer(run, "S"));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_prompt(d, small_flag_screen(), 9, 51)) << d.dump();
  ASSERT_TRUE(d.write("60\r"));
  ASSERT_NO_FATAL_FAILURE(expect_ended_normally(d));
  // The typed 60, then the echo: a blank, 60 and a blank.
  EXPECT_EQ(d.text_at(9, 1, 56), kSmallFlagPrompt + "60 60 ");
  EXPECT_EQ(d.screen_text(), small_flag_screen({{9, kSmallFlagPrompt + "60 60"}}));

  auto bytes = run.printer_bytes();
  ASSERT_TRUE(bytes) << "nothing printed";
  EXPECT_EQ(bytes->size(), 1495u);  // 835 + 11 * 60
  EXPECT_TRUE(*bytes == test_support::small_flag_stream(60)) << "printer bytes differ";
}

TEST(SmallFlag, TypedNumberFormsAreReadAsTheConsoleReadsThem) {
  // The entry as typed, the echo behind it, and the offset the flag is printed at.
  struct Case {
    const char* typed;
    const char* echo;
    int offset;
  } const kCases[] = {
      {"12.5", " 12 ", 12},   // a half goes to the even neighbour
      {"&H5A", " 90 ", 90},   // hexadecimal
      {"390", " 390 ", 390},  // the largest offset
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    ProgramRun run(kBinary);
    ASSERT_NO_FATAL_FAILURE(start_and_answer(run, "S"));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(wait_for_prompt(d, small_flag_screen(), 9, 51)) << d.dump();
    ASSERT_TRUE(d.write(std::string(c.typed) + "\r"));
    ASSERT_NO_FATAL_FAILURE(expect_ended_normally(d));
    const std::string row = kSmallFlagPrompt + c.typed + c.echo;
    EXPECT_EQ(d.text_at(9, 1, static_cast<int>(row.size())), row);
    auto bytes = run.printer_bytes();
    ASSERT_TRUE(bytes) << "nothing printed";
    EXPECT_EQ(bytes->size(), 835 + 11 * static_cast<std::size_t>(c.offset));
    EXPECT_TRUE(*bytes == test_support::small_flag_stream(c.offset)) << "printer bytes differ";
  }
}

TEST(SmallFlag, AnOffsetAbove390IsTurnedAwayAndAskedForAgain) {
  ProgramRun run(kBinary);
  ASSERT_NO_FATAL_FAILURE(start_and_answer(run, "S"));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_prompt(d, small_flag_screen(), 9, 51)) << d.dump();
  ASSERT_TRUE(d.write("391\r"));
  const std::string out_of_range =
      screen_of({{10, std::string(25, ' ') + "NUMBER MUST BE LESS THAN 390"},
                 {12, std::string(26, ' ') + "Press any key to continue."}});
  ASSERT_TRUE(d.wait_until([&](const PtyDriver& s) { return s.screen_text() == out_of_range; }))
      << d.dump();
  ASSERT_TRUE(d.write("x"));
  // The instructions drawn anew, the prompt empty again; ENTER now leaves.
  ASSERT_TRUE(wait_for_prompt(d, small_flag_screen(), 9, 51)) << d.dump();
  ASSERT_TRUE(d.write("\r"));
  ASSERT_NO_FATAL_FAILURE(expect_ended_normally(d));
  EXPECT_FALSE(run.printer_bytes()) << "the printer was opened";
}

TEST(SmallFlag, AnOverflowingEntryIsReportedAndAskedForAgain) {
  ProgramRun run(kBinary);
  ASSERT_NO_FATAL_FAILURE(start_and_answer(run, "S"));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_prompt(d, small_flag_screen(), 9, 51)) << d.dump();
  ASSERT_TRUE(d.write("123456\r"));
  // "Overflow" and "Redo from start" on the rows below, then the prompt again.
  const std::string redo = small_flag_screen({{9, kSmallFlagPrompt + "123456"},
                                              {10, "Overflow"},
                                              {11, "Redo from start"},
                                              {12, kSmallFlagPrompt}});
  ASSERT_TRUE(wait_for_prompt(d, redo, 12, 51)) << d.dump();
  ASSERT_TRUE(d.write("\r"));
  ASSERT_NO_FATAL_FAILURE(expect_ended_normally(d));
  EXPECT_FALSE(run.printer_bytes()) << "the printer was opened";
}

TEST(LargeFlag, PrintsTheFlagAndTheCaptionLines) {
  const std::string kCaptionFile =
      "    ,\"This is line one\",\"This is line two\",,,,,\"This is line 7\"\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::size_t size;
    std::string captions;  // after the flag's passes, the reset and two empty lines
  } const kCases[] = {
      {"no caption file", "", 14109, ""},
      {"the example caption file", "caption.txt", 14109 + 60,
       "This is line one\r\nThis is line two\r\n\r\n\r\n\r\n\r\nThis is line 7\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(kBinary);
    ASSERT_FALSE(run.write_file("caption.txt", kCaptionFile).empty());
    ASSERT_NO_FATAL_FAILURE(start_and_answer(run, "L"));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(wait_for_prompt(d, large_flag_screen(), 20, 48)) << d.dump();
    ASSERT_TRUE(d.write(c.answer + "\r"));
    ASSERT_NO_FATAL_FAILURE(expect_ended_normally(d));
    // Nothing is added to the instructions screen while printing.
    EXPECT_EQ(d.screen_text(), large_flag_screen({{20, kLargeFlagPrompt + c.answer}}));

    auto bytes = run.printer_bytes();
    ASSERT_TRUE(bytes) << "nothing printed";
    EXPECT_EQ(bytes->size(), c.size);
    EXPECT_TRUE(*bytes == test_support::large_flag_job() + c.captions) << "printer bytes differ";
  }
}

// The Debian package's smoke test compares the installed program's flag-only
// printout with this file: it must be the flag's job as its layout gives it.
TEST(LargeFlag, ThePackageSmokeTestExpectsTheFlagOnlyJob) {
  std::ifstream in(KESTRAVO_SOURCE_DIR "/debian/tests/large-flag.prn", std::ios::binary);
  ASSERT_TRUE(in) << "no debian/tests/large-flag.prn";
  const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(expected == test_support::large_flag_job())
      << "debian/tests/large-flag.prn is not the large flag's job (" << expected.size()
      << " bytes)";
}

TEST(LargeFlag, MissingCaptionFileIsReportedAndNothingPrinted) {
  ProgramRun run(kBinary);
  ASSERT_NO_FATAL_FAILURE(start_and_answer(run, "L"));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_prompt(d, large_flag_screen(), 20, 48)) << d.dump();
  ASSERT_TRUE(d.write("nofile\r"));
  ASSERT_NO_FATAL_FAILURE(expect_ended_normally(d));
  // Centred: column 40 - (6 + 18) div 2 = 28.
  EXPECT_EQ(d.screen_text(),
            screen_of({{10, std::string(27, ' ') + "CANNOT FIND FILE \"nofile\""},
                       {12, std::string(19, ' ') + "PLEASE CHECK THE FILENAME AND TRY AGAIN."}}));
  EXPECT_FALSE(run.printer_bytes()) << "the printer was opened";
}

TEST(LargeFlag, NotFoundMessageIsCentredOnItsRow) {
  // Column 40 - (n + 18) div 2 for a path of n characters: the message, n + 19
  // characters long, stands centred to within one column.
  struct Case {
    int length;
    int column;
  } const kCases[] = {{1, 31}, {61, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    ProgramRun run(kBinary);
    ASSERT_NO_FATAL_FAILURE(start_and_answer(run, "L"));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(wait_for_prompt(d, large_flag_screen(), 20, 48)) << d.dump();
    const std::string path(static_cast<std::size_t>(c.length), 'q');
    ASSERT_TRUE(d.write(path + "\r"));
    ASSERT_NO_FATAL_FAILURE(expect_ended_normally(d));
    EXPECT_EQ(d.screen_text(),
              screen_of({{10, std::string(c.column - 1, ' ') + "CANNOT FIND FILE \"" + path + "\""},
                         {12, std::string(19, ' ') + "PLEASE CHECK THE FILENAME AND TRY AGAIN."}}));
    EXPECT_FALSE(run.printer_bytes()) << "the printer was opened";
  }
}

TEST(LargeFlag, CaptionFileWithTooFewFieldsEndsWithTheDamagedFileScreen) {
  ProgramRun run(kBinary);
  // The number and six captions: the seventh caption is missing.
  ASSERT_FALSE(run.write_file("short.txt", "0,\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"\r\n").empty());
  ASSERT_NO_FATAL_FAILURE(start_and_answer(run, "L"));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_prompt(d, large_flag_screen(), 20, 48)) << d.dump();
  ASSERT_TRUE(d.write("short.txt\r"));
  // No key is awaited: the program ends by itself.
  ASSERT_NO_FATAL_FAILURE(expect_ended_normally(d));
  EXPECT_EQ(d.screen_text(),
            screen_of({{10, std::string(9, ' ') + "Setup file short.txt has been corrupted."},
                       {11, "Delete file short.txt and rerun SETUP."}}));
  EXPECT_FALSE(run.printer_bytes()) << "the printer was opened";
}

}  // namespace
}  // namespace kestravo::e2e
