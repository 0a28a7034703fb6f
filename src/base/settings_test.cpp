/*
 * Checks how read_settings turns variables into Settings, using lookups that answer from test
 * data, so the process's own environment plays no part. One test compares whole Settings values;
 * the other gives both deadlines the same unusable text and expects their defaults.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kestravo {
namespace {

using std::chrono::milliseconds;

TEST(ReadSettingsTest, EachVariableAndItsDefault) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    Settings expected;
  };
  const Settings defaults;
  // Changes a copy of the defaults, so a row names only the field that should differ and a change
  // elsewhere fails the comparison.
  const auto with = [&](auto change) {
    Settings settings = defaults;
    change(settings);
    return settings;
  };
  const Case kCases[] = {
      {"nothing set", {}, defaults},
      {"every variable set",
       {{"KESTRAVO_PRINTER", "file:/tmp/job.prn"},
        {"KESTRAVO_PRINTER_TIMEOUT_MS", "200"},
        {"KESTRAVO_CAPTION_TIMEOUT_MS", "1500"},
        {"TERM", "linux"}},
       Settings{"file:/tmp/job.prn", milliseconds(200), milliseconds(1500), "linux"}},
      {"empty values", {{"KESTRAVO_PRINTER", ""}, {"TERM", ""}}, defaults},
      {"the two deadlines apart", {{"KESTRAVO_CAPTION_TIMEOUT_MS", "1"}}, with([](Settings& s) {
         s.caption_read_deadline = milliseconds(1);
       })},
      {"a printer value kept as it stands",
       {{"KESTRAVO_PRINTER", " socket://printer:9100 "}},
       with([](Settings& s) { s.printer = " socket://printer:9100 "; })},
      {"largest deadline", {{"KESTRAVO_PRINTER_TIMEOUT_MS", "2147483647"}}, with([](Settings& s) {
         s.printer_deadline = milliseconds(2147483647);
       })},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.what);
    // An absent name gives null, a present but empty one gives "". The pointer stays valid during
    // the call because the row owns the string.
    const Settings settings = read_settings([&](const char* name) -> const char* {
      const auto found = row.environment.find(name);
      return found == row.environment.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(settings, row.expected);
  }
}

// A deadline that is not a positive decimal number of milliseconds that fits
// an int gives the default, for both deadlines alike.
TEST(ReadSettingsTest, UnusableDeadlinesGiveTheDefault) {
  // 2147483648 is one more than the largest deadline accepted in the table above; the signs,
  // blanks and letters fail because only digits are allowed.
  for (const char* value :
       {"", "0", "-5", "abc", "20ms", " 20", "20 ", "+20", "1e3", "2147483648", "99999999999"}) {
    SCOPED_TRACE(std::string("\"") + value + "\"");
    const Settings settings = read_settings([&](const char* name) -> const char* {
      // The suffix matches both deadline variables, so one value tests both; other names read as
      // unset.
      return std::string_view(name).ends_with("_TIMEOUT_MS") ? value : nullptr;
    });
    EXPECT_EQ(settings.printer_deadline, kDefaultPrinterDeadline);
    EXPECT_EQ(settings.caption_read_deadline, kDefaultCaptionReadDeadline);
  }
}

}  // namespace
}  // namespace kestravo
