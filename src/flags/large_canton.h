// The large flag's canton: 270 columns at 120 dpi by 112 dot rows (passes 0
// to 13 of 8 rows each), printed solid except for 50 unprinted stars. The
// pass bytes are worked out from the star glyph and the star lattice when
// the program is compiled.
#pragma once

#include <string_view>

namespace kestravo {

inline constexpr int kLargeCantonColumns = 270;
inline constexpr int kLargeCantonPasses = 14;  // passes 0 to 13; pass 0 is all dots

// The 270-byte string of canton pass p, 1 to 13.
std::string_view large_canton_pass(int p);

}  // namespace kestravo
