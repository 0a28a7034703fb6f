// Fuzz target for the resume tracker: a job stream made of the commands the
// program's jobs send (or, when the first byte says so, of raw bytes), handed
// over in fuzzer-chosen pieces, with a fault at fuzzer-chosen offsets.
//
// Input layout:
//   byte 0      bit 0: raw bytes instead of commands
//   bytes 1-2   confirmed, low byte first
//   byte 3      the window, written - confirmed
//   byte 4      unused
//   then        the stream: raw, or one token a byte (its low 3 bits: text,
//               CR LF, LF, ESC A n, ESC @, ESC K / L, ESC *, NUL) with its
//               parameters and column bytes taken from the input
//
// Checked, for every stream: the resend point lies at or before the first
// unconfirmed byte; the held bytes are the stream's own from there on; the
// completion is only NUL and SO bytes, no longer than the longest command,
// then CAN CR. For a stream of the commands: read by the preview's
// interpreter, the bytes that arrived then the completion never end inside a
// command, wherever from the start of the resent pass the printer stopped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "preview/render/escp_interpreter.h"
#include "printer/resume.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
};

std::string command_stream(Input& in) {
  std::string s;
  const auto byte = [](unsigned v) { return static_cast<char>(v); };
  while (in.more() && s.size() < 4096) {
    switch (in.next() & 7) {
      case 0:
        s += "ab";
        break;
      case 1:
        s += "\r\n";
        break;
      case 2:
        s += "\n";
        break;
      case 3:
        s += std::string("\x1b") + "A" + byte(in.next());
        break;
      case 4:
        s += "\x1b@";
        break;
      case 5: {
        const unsigned count = in.next() + 256U * (in.next() & 1);
        s +=
            std::string{'\x1b', (count & 1) != 0 ? 'K' : 'L', byte(count % 256), byte(count / 256)};
        for (unsigned i = 0; i < count; ++i) s += byte(in.next());
        break;
      }
      case 6: {
        const unsigned mode = in.next() & 0x27;  // 0-7 and 32-39
        const unsigned count = in.next() & 63;
        s += std::string{'\x1b', '*', byte(mode), byte(count), '\0'};
        for (unsigned i = 0; i < count * (mode >= 32 ? 3 : 1); ++i) s += byte(in.next());
        break;
      }
      default:
        s += '\0';
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  Input in{data, size, 5};
  const bool raw = (data[0] & 1) != 0;
  const std::string stream =
      raw ? std::string(reinterpret_cast<const char*>(data + 5), size - 5) : command_stream(in);
  const std::uint64_t confirmed = std::min<std::uint64_t>(data[1] + 256U * data[2], stream.size());
  const std::uint64_t written = std::min<std::uint64_t>(confirmed + data[3], stream.size());

  kestravo::ResumeTracker tracker;
  // Handed over in pieces of 1 to 64 bytes, as the statements go.
  for (std::size_t at = 0; at < written;) {
    const std::size_t piece = std::min<std::size_t>(1 + (stream[at] & 63), written - at);
    tracker.sent(std::string_view(stream).substr(at, piece));
    at += piece;
  }
  const kestravo::ResumeTracker::Resume resume = tracker.after_fault(confirmed, written);
  check(resume.from <= confirmed);
  check(tracker.held(resume.from) ==
        std::string_view(stream).substr(resume.from, written - resume.from));
  const std::size_t can = resume.prefix.find("\x18\r");
  check(can != std::string::npos);
  const std::string completion = resume.prefix.substr(0, can);
  // At most the longest command there is: raster graphics of 255 rows of
  // 8,192 bytes, run-length coded at two bytes a byte at worst, and a few
  // bytes more. (Of the commands the jobs send, an image of 65,535 columns
  // of three bytes.)
  check(completion.size() <= 2 * 255 * 8192 + 16);
  if (!raw) check(completion.size() <= 3 * 65535 + 8);
  for (const char c : completion) check(c == '\0' || c == '\x0e');
  if (raw) return 0;

  // Wherever in the resent pass the printer stopped, before the confirmed
  // byte too.
  for (std::uint64_t arrived = resume.from; arrived <= written; ++arrived) {
    const kestravo::preview::Printout printout =
        kestravo::preview::interpret_stream(stream.substr(0, arrived) + completion);
    for (const std::string& warning : printout.warnings) {
      check(warning.find("ends inside") == std::string::npos);
    }
  }
  return 0;
}
