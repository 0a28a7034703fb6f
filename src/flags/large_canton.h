// The large flag's canton: 270 columns at 120 dpi by 112 dot rows (passes 0
// to 13 of 8 rows each), printed solid except for 50 unprinted stars. The
// strings are worked out from the star glyph and the star lattice.
#pragma once

#include <array>
#include <string>

namespace kestravo {

class LargeCanton {
 public:
  static constexpr int kColumns = 270;
  static constexpr int kPasses = 14;  // passes 0 to 13; pass 0 is all dots

  // Builds the 13 pass strings. Called once before printing starts.
  void build_large_canton();
  // The 270-byte string of pass p, 1 to 13; needs build_large_canton first.
  const std::string& canton_pass(int p) const;

 private:
  std::array<std::string, kPasses - 1> passes_;  // passes 1 to 13
  bool built_ = false;
};

}  // namespace kestravo
