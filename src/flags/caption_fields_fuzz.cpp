// Fuzz target for the caption file's field rules: any bytes either give
// eight fields or fail with a StepFailure, and whatever follows an
// end-of-file mark never changes the outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/error_code.h"
#include "flags/caption_fields.h"

namespace {

std::optional<kestravo::CaptionFields> parse(const std::string& bytes, int& code) {
  try {
    return kestravo::parse_caption_fields(bytes);
  } catch (const kestravo::StepFailure& failure) {
    code = static_cast<int>(failure.code());
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  int code = 0;
  const auto fields = parse(bytes, code);
  if (!fields && code != 62 && code != 6) std::abort();
  if (fields) {
    std::size_t total = 0;
    for (const std::string& line : fields->lines) total += line.size();
    if (total > size) std::abort();
    const int count = kestravo::caption_count_of(fields->lines);
    if (count < 1 || count > 7) std::abort();
  }
  // Appending an end-of-file mark and more fields changes nothing.
  int code_with_tail = 0;
  const auto with_tail = parse(bytes + "\x1a,\"tail\",,,,,,,\r\n", code_with_tail);
  if (fields.has_value() != with_tail.has_value()) std::abort();
  if (fields && (fields->number != with_tail->number || fields->lines != with_tail->lines)) {
    std::abort();
  }
  if (!fields && code != code_with_tail) std::abort();
  return 0;
}
