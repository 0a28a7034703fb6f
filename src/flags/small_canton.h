// The small flag's canton: four fixed passes of 120 dpi bit-image columns
// (one byte a column, the most significant bit the top dot, a set bit a dot).
// It draws a solid blue field of 72 columns by 28 dot rows with 50 unprinted
// plus-shaped stars; the lower half of the fourth pass is the white stripe.
#pragma once

#include <string_view>

namespace kestravo {

// Columns in each of passes 1 to 3; pass 4's string is one shorter, because
// the job always sends it after one 0xFF column (the flag's left edge).
inline constexpr int kSmallCantonColumns = 72;

// The byte string of canton pass k, 1 to 4 (72, 72, 72 and 71 bytes).
std::string_view small_canton_pass(int k);

}  // namespace kestravo
