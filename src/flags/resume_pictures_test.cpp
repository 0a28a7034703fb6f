// The resume rule judged as the printed picture: every cut point of both
// flags' real printer streams, on a printer model that kept what it got, one
// that was switched off and on at the cut, one that got an unknown part of
// the bytes in flight (USB's window between confirmed and written), and one
// behind a print server that acknowledged bytes it had not yet passed on, so
// that the printer stopped anywhere in the pass being resent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "console/console.h"
#include "console/fake_terminal.h"
#include "flags/caption_file.h"
#include "flags/job_files.h"
#include "flags/jobs.h"
#include "preview/render/escp_interpreter.h"
#include "printer/fake_port.h"
#include "printer/printer_channel.h"
#include "printer/resume.h"
#include "recovery/recovery_handler.h"
#include "support/printer_model.h"
#include "support/temp_folder.h"

namespace kestravo {
namespace {

using test_support::DotPicture;
using test_support::print_on_model;

// A recording port that also notes where each print statement ended, for
// the line ends: a statement that ends a line ends with CR LF.
class StatementPort : public RecordingPort {
 public:
  WriteResult write(std::string_view bytes) override {
    const WriteResult result = RecordingPort::write(bytes);
    if (bytes.ends_with("\r\n")) line_ends.push_back(received.size());
    if (bytes == "\x1b@") reset_at = received.size() - bytes.size();
    return result;
  }
  std::vector<std::uint64_t> line_ends;  // offsets after each line's CR LF
  std::uint64_t reset_at = 0;            // where the job's reset begins
};

// A job's printer bytes, run to its end with the typed entry.
struct Job {
  std::string name;
  std::string stream;
  std::vector<std::uint64_t> passes;  // where each pass begins: 0, then after each line end
  std::uint64_t reset_at = 0;
  // In caption lines longer than the printer's 80 columns, the 81st, 161st,
  // ... character: it makes the printer print the line before it.
  std::vector<std::uint64_t> wraps;
};
enum class Flag { kLarge, kSmall };
Job run_job(const std::string& name, Flag flag, const std::string& typed) {
  FakeTerminal terminal;
  Console console(terminal);
  StatementPort port;
  JobFiles files(port);
  RecoveryHandler recovery(console, files.caption_state());
  terminal.type(typed + "\r");
  run_to_program_end(console, files, [&] {
    if (flag == Flag::kLarge) {
      run_large_flag_job(console, files, recovery);
    } else {
      run_small_flag_job(console, files, recovery);
    }
  });
  Job job{name, port.received, {0}, port.reset_at, {}};
  job.passes.insert(job.passes.end(), port.line_ends.begin(), port.line_ends.end());
  for (std::size_t k = 1; k < job.passes.size(); ++k) {
    if (job.passes[k - 1] <= job.reset_at) continue;
    for (std::uint64_t at = job.passes[k - 1] + 80; at < job.passes[k] - 2; at += 80) {
      job.wraps.push_back(at);
    }
  }
  return job;
}

const std::string kSpacing8 =
    "\x1b"
    "A\x08";

// The printer state a job has set when its pass at `offset` begins.
std::string state_at(const Job& job, std::uint64_t offset) {
  return offset > 0 && offset <= job.reset_at ? kSpacing8 : "";
}

// The pictures are compared from the start of the pass that holds the
// resend point, which both streams reach by the same bytes with the line
// printed, to a probe after the first line end past what was written: one
// dot at the far right of the line, then a line feed and another, which show
// where the paper stands and the line spacing in force. From there on both
// streams are the same bytes in the same printer state, so the rest prints
// the same dots. No flag prints at 8 inches.
const std::string kProbe = std::string("\x1bK\xe1\x01") + std::string(480, '\0') + "\x80\r\n" +
                           std::string("\x1bK\xe1\x01") + std::string(480, '\0') + "\x80\r\n";

std::uint64_t pass_before(const Job& job, std::uint64_t offset) {
  return *(std::upper_bound(job.passes.begin(), job.passes.end(), offset) - 1);
}
std::uint64_t line_end_after(const Job& job, std::uint64_t offset) {
  const auto at = std::lower_bound(job.passes.begin() + 1, job.passes.end(), offset);
  return at == job.passes.end() ? job.stream.size() : *at;
}

// After the last line end in [begin, end): after its LF, or after its CR
// when the LF is not among those bytes; 0 if there is none.
std::uint64_t after_last_line_end(const Job& job, std::uint64_t begin, std::uint64_t end) {
  std::uint64_t after = 0;
  for (std::size_t k = 1; k < job.passes.size(); ++k) {
    const std::uint64_t lf = job.passes[k] - 1;
    if (lf >= begin && lf < end) {
      after = job.passes[k];
    } else if (lf - 1 >= begin && lf - 1 < end) {
      after = lf;
    }
  }
  return after;
}

// How the printer took the fault.
struct Printer {
  const char* name;
  std::uint64_t window;  // written - confirmed
  bool power_cycled;     // switched off and on after the bytes that arrived
  bool every_arrival;    // each amount in flight, or one chosen by the cut
  // A print server: the printer may have stopped anywhere from the start of
  // the pass being resent (some points chosen by the cut), even before bytes
  // the server acknowledged.
  bool from_pass_start = false;
};

// The jobs, made in a folder of their own: the flags' real printer streams.
enum class JobKind { kExampleCaptions, kLongCaption, kSmallAt1, kSmallAt60, kSmallAt390 };
Job make_job(JobKind kind) {
  const test_support::TempFolder folder("kestravo-flags");
  EXPECT_TRUE(folder.ok()) << "no temporary folder";
  switch (kind) {
    case JobKind::kExampleCaptions:
      return run_job("the large flag with the example captions", Flag::kLarge,
                     folder.write_file("captions.txt",
                                       "    ,\"This is line one\",\"This is line "
                                       "two\",,,,,\"This is line 7\"\r\n"));
    case JobKind::kLongCaption: {
      std::string long_line;
      while (long_line.size() < 200) long_line += "Over the ramparts we watched, 1814. ";
      long_line.resize(200);
      return run_job("the large flag with a caption line of 200 characters", Flag::kLarge,
                     folder.write_file("long.txt", "    ,\"" + long_line +
                                                       "\",\"This is line two\",,,,,\"This is "
                                                       "line 7\"\r\n"));
    }
    case JobKind::kSmallAt1:
      return run_job("the small flag at 1", Flag::kSmall, "1");
    case JobKind::kSmallAt60:
      return run_job("the small flag at 60", Flag::kSmall, "60");
    case JobKind::kSmallAt390:
      return run_job("the small flag at 390", Flag::kSmall, "390");
  }
  return {};
}

// USB's windows: a bit-image header in flight, a CR LF and the header after
// it, a whole graphics line.
const Printer kPrinters[] = {
    {"kept everything up to the cut", 0, false, true},
    {"switched off and on at the cut", 0, true, true},
    {"USB, 4 bytes in flight, every amount arrived", 4, false, true},
    {"USB, 6 bytes in flight", 6, false, false},
    {"USB, a line in flight", 460, false, false},
    {"USB, a line in flight, then switched off and on", 460, true, false},
    {"socket, all acknowledged, the printer stopped anywhere in the pass", 0, false, false, true},
    {"socket, a line not acknowledged, the printer stopped anywhere in the pass", 460, false, false,
     true},
};

// Each job on each printer is a case of its own (they run side by side).
class ResumePictures : public ::testing::TestWithParam<std::tuple<JobKind, std::size_t>> {};

TEST_P(ResumePictures, EveryCutPointPrintsTheCleanFlag) {
  const Job job = make_job(std::get<0>(GetParam()));
  const Printer& printer = kPrinters[std::get<1>(GetParam())];
  {
    SCOPED_TRACE(job.name);
    const std::uint64_t n = job.stream.size();
    ASSERT_GT(n, 800U);
    ASSERT_GE(job.passes.size(), 7U);
    ASSERT_GT(job.reset_at, 0U);
    ASSERT_GT(print_on_model(job.stream).count(), 1000U);

    {
      SCOPED_TRACE(printer.name);
      // One tracker follows the job as the port would: sent up to
      // `written`, confirmed up to the cut.
      ResumeTracker tracker;
      std::uint64_t sent = 0;
      int whole = 0, twice = 0;
      for (std::uint64_t cut = 0; cut <= n; ++cut) {
        const std::uint64_t confirmed = cut;
        const std::uint64_t written = std::min(n, cut + printer.window);
        tracker.sent(std::string_view(job.stream).substr(sent, written - sent));
        sent = written;
        tracker.confirmed(confirmed);
        const ResumeTracker::Resume resume = tracker.after_fault(confirmed, written);
        ASSERT_EQ(tracker.held_from(), resume.from) << "keeps only the pass being resent";
        // The pictures are compared from the line the resend point is in.
        const std::uint64_t line = pass_before(job, confirmed);
        const std::uint64_t from = resume.from;
        ASSERT_LE(from, confirmed);
        ASSERT_GE(from, line) << "cut " << cut;
        if (job.wraps.empty()) {
          ASSERT_EQ(from, line) << "cut " << cut;
        }
        const std::uint64_t end = line_end_after(job, written);
        const std::string& j = job.stream;
        const std::string start = state_at(job, line);
        const DotPicture clean = print_on_model(start + j.substr(line, end - line) + kProbe);

        // The printer got every amount in flight, or (for the longer
        // windows) all at some cuts, part at others, none at the rest.
        const std::uint64_t span = written - confirmed;
        std::vector<std::uint64_t> arrivals;
        for (std::uint64_t a = confirmed; a <= written; ++a) arrivals.push_back(a);
        if (printer.from_pass_start) {
          // A pass begun by the 81st character of a line holds that
          // character: before it the printer is still in the pass before,
          // whose text it prints only at that character.
          const std::uint64_t pass_start =
              std::binary_search(job.wraps.begin(), job.wraps.end(), from) ? from + 1 : from;
          const std::uint64_t low = std::min(pass_start, confirmed);
          arrivals = {low, low + (cut * 2654435761U >> 8) % (written - low + 1),
                      low + (cut * 40503U >> 4) % (confirmed - low + 1)};
        } else if (!printer.every_arrival) {
          arrivals = {confirmed + (span == 0 ? 0 : (cut * 2654435761U >> 8) % (span + 1))};
        }
        for (const std::uint64_t arrived : arrivals) {
          // What the printer gets, from the pass of the resend point on.
          const std::string got_stream = start + j.substr(line, arrived - line) + resume.prefix +
                                         std::string(tracker.held(from)) +
                                         j.substr(written, end - written) + kProbe;
          std::vector<std::uint64_t> cycles;
          if (printer.power_cycled) cycles = {start.size() + arrived - line};
          const DotPicture got = print_on_model(got_stream, cycles);

          // The one case no port can know: a line end that was in flight and
          // arrived. The lines from the resend point to it print again after
          // it; that is the clean picture only when the paper had not moved.
          // A full line of text printed by its 81st character is a line end
          // too (the printer prints it and feeds as at CR LF).
          std::uint64_t line_end = after_last_line_end(job, confirmed, arrived);
          std::string printed;
          if (line_end != 0) printed = j.substr(line, line_end - line);
          for (const std::uint64_t wrap : job.wraps) {
            if (wrap >= confirmed && wrap < arrived && wrap + 1 > line_end) {
              line_end = wrap + 1;
              printed = j.substr(line, wrap - line) + "\r\n";
            }
          }
          const DotPicture expected = line_end == 0
                                          ? clean
                                          : print_on_model(start + printed + state_at(job, from) +
                                                           j.substr(from, end - from) + kProbe);
          ASSERT_TRUE(got == expected)
              << "cut " << cut << ", arrived " << arrived << ", resent from " << from
              << ": the rows differ from y = " << first_difference(got, expected)
              << (line_end != 0 ? " (a line end arrived)" : "");
          if (expected == clean) {
            ++whole;
          } else {
            ++twice;
          }
        }
      }
      std::cout << job.name << ", " << printer.name << ": " << whole << " whole, " << twice
                << " with a line printed twice\n";
      if (printer.window == 0) {
        EXPECT_EQ(twice, 0);
      }
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<ResumePictures::ParamType>& info) {
  static const char* const kJobNames[] = {"ExampleCaptions", "LongCaption", "SmallAt1", "SmallAt60",
                                          "SmallAt390"};
  return std::string(kJobNames[static_cast<int>(std::get<0>(info.param))]) + "_Printer" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    JobsAndPrinters, ResumePictures,
    ::testing::Combine(::testing::Values(JobKind::kExampleCaptions, JobKind::kLongCaption,
                                         JobKind::kSmallAt1, JobKind::kSmallAt60,
                                         JobKind::kSmallAt390),
                       ::testing::Range<std::size_t>(0, std::size(kPrinters))),
    case_name);

// Any stream of the commands the jobs send, cut anywhere with any window:
// the completion ends the command the printer may be in, as the preview's
// interpreter reads it, at every arrival point from the start of the resent
// pass; and so does the next one when a second fault cuts the first
// resumption.
class ResumeCompletion : public ::testing::TestWithParam<int> {};

// Each round its own stream, from a seed of its own (the rounds run side by
// side).
TEST_P(ResumeCompletion, EndsEveryCommandOfARandomStream) {
  const int round = GetParam();
  std::uint32_t seed = 20 + 7919U * static_cast<std::uint32_t>(round);
  const auto next = [&](std::uint32_t below) {
    seed = seed * 1103515245U + 12345U;
    return (seed >> 8) % below;
  };
  const auto byte = [](std::uint32_t value) { return static_cast<char>(value); };
  {
    std::string stream;
    while (stream.size() < 600) {
      switch (next(8)) {
        case 0:
          stream += "ab";
          break;
        case 1:
          stream += next(2) == 0 ? "\r\n" : "\n";
          break;
        case 2:
          stream += std::string(
                        "\x1b"
                        "A") +
                    byte(next(256));
          break;
        case 3:
          stream += "\x1b@";
          break;
        case 4:
        case 5: {  // ESC K or L, up to 300 columns
          const std::uint32_t count = next(300);
          stream +=
              std::string{'\x1b', next(2) == 0 ? 'K' : 'L', byte(count % 256), byte(count / 256)};
          for (std::uint32_t i = 0; i < count; ++i) stream += byte(next(256));
          break;
        }
        case 6: {  // ESC * with a 9-pin or a 24-pin density
          const std::uint32_t mode = next(2) == 0 ? next(7) : 32 + next(8);
          const std::uint32_t count = next(40);
          stream += std::string{'\x1b', '*', byte(mode), byte(count % 256), byte(count / 256)};
          for (std::uint32_t i = 0; i < count * (mode >= 32 ? 3 : 1); ++i)
            stream += byte(next(256));
          break;
        }
        default:
          stream += '\0';
      }
    }
    for (std::uint64_t confirmed = 0; confirmed < stream.size(); confirmed += 1 + next(5)) {
      const std::uint64_t written = std::min<std::uint64_t>(stream.size(), confirmed + next(12));
      ResumeTracker tracker;
      tracker.sent(std::string_view(stream).substr(0, written));
      const ResumeTracker::Resume resume = tracker.after_fault(confirmed, written);
      const std::string completion = resume.prefix.substr(0, resume.prefix.find("\x18\r"));
      ASSERT_LE(resume.from, confirmed);
      // A second fault before anything more was confirmed: the printer may
      // also have got any beginning of the first resumption (its last bytes,
      // the printer state, are tried at every cut, the completion at a few).
      const ResumeTracker::Resume second = tracker.after_fault(confirmed, written);
      const std::string completion2 = second.prefix.substr(0, second.prefix.find("\x18\r"));
      std::vector<std::size_t> cuts_of_first = {0, 1, resume.prefix.size() / 2};
      for (std::size_t k = resume.prefix.size() > 6 ? resume.prefix.size() - 6 : 0;
           k <= resume.prefix.size(); ++k) {
        cuts_of_first.push_back(k);
      }
      // Every point in the window, and two from the start of the resent pass
      // on (where the printer stopped before bytes a server acknowledged).
      std::vector<std::uint64_t> arrivals = {
          resume.from, resume.from + next(static_cast<std::uint32_t>(confirmed - resume.from + 1))};
      for (std::uint64_t a = confirmed; a <= written; ++a) arrivals.push_back(a);
      for (const std::uint64_t arrived : arrivals) {
        std::vector<std::string> printer_got = {stream.substr(0, arrived) + completion};
        for (const std::size_t k : cuts_of_first) {
          printer_got.push_back(stream.substr(0, arrived) + resume.prefix.substr(0, k) +
                                completion2);
        }
        for (const std::string& got : printer_got) {
          const preview::Printout printout = preview::interpret_stream(got);
          for (const std::string& warning : printout.warnings) {
            ASSERT_EQ(warning.find("ends inside"), std::string::npos)
                << "round " << round << ", confirmed " << confirmed << ", arrived " << arrived
                << ": " << warning;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, ResumeCompletion, ::testing::Range(0, 12));

}  // namespace
}  // namespace kestravo
