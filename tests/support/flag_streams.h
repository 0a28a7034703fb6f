// The printer streams of the tests, written from the flags' published layout
// and not from the program's own code: the bit-image commands, and the bytes
// a printer gets for the large flag (its canton from the published column
// table) and for the small flag at an offset (its canton from the star rules;
// the program holds that one as byte strings).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kestravo::test_support {

inline std::string esc(const std::string& body) {
  return "\x1b" + body;
}

// Bytes given by value, NUL included.
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// ESC letter nL nH and the column bytes.
inline std::string image(char letter, const std::string& columns) {
  const auto count = columns.size();
  return esc(std::string(1, letter)) + static_cast<char>(count % 256) +
         static_cast<char>(count / 256) + columns;
}

inline std::string fill(std::size_t count, unsigned char byte) {
  return std::string(count, static_cast<char>(byte));
}

// The large canton's published column table, pass by pass: every byte of a
// pass is FF except the star columns, x = 11 + 45j + c (j = 0 to 5) holding
// the pass's even-row byte c and x = 34 + 45j + c (j = 0 to 4) its odd-row
// byte c (c = 0 to 10). Hexadecimal, as the table prints it.
inline constexpr const char* kLargeCantonStarColumns[14][2] = {
    {"FF FF FF FF FF FF FF FF FF FF FF", "FF FF FF FF FF FF FF FF FF FF FF"},  // 0
    {"EF E7 E2 E0 80 00 80 E0 E2 E7 EF", "FF FF FF FF FF FF FF FF FF FF FF"},  // 1
    {"FF 1F 3F 7F 7F FF 7F 7F 3F 1F FF", "FD FC FC FC F0 E0 F0 FC FC FC FD"},  // 2
    {"FF FF FF FF FE FC FE FF FF FF FF", "FF E3 47 0F 0F 1F 0F 0F 47 E3 FF"},  // 3
    {"BF 9C 88 81 01 03 01 81 88 9C BF", "FF FF FF FF FF FF FF FF FF FF FF"},  // 4
    {"FF 7F FF FF FF FF FF FF FF 7F FF", "F7 F3 F1 F0 C0 80 C0 F0 F1 F3 F7"},  // 5
    {"FE FE FE FE F8 F0 F8 FE FE FE FE", "FF 8F 1F 3F 3F 7F 3F 3F 1F 8F FF"},  // 6
    {"FF 71 23 07 07 0F 07 07 23 71 FF", "FF FF FF FF FF FE FF FF FF FF FF"},  // 7
    {"FF FF FF FF FF FF FF FF FF FF FF", "DF CE C4 C0 00 01 00 C0 C4 CE DF"},  // 8
    {"FB F9 F8 F8 E0 C0 E0 F8 F8 F9 FB", "FF 3F 7F FF FF FF FF FF 7F 3F FF"},  // 9
    {"FF C7 8F 1F 1F 3F 1F 1F 8F C7 FF", "FF FF FF FF FC F8 FC FF FF FF FF"},  // 10
    {"FF FF FF FF FF FF FF FF FF FF FF", "7F 38 11 03 03 07 03 03 11 38 7F"},  // 11
    {"EF E7 E2 E0 80 00 80 E0 E2 E7 EF", "FF FF FF FF FF FF FF FF FF FF FF"},  // 12
    {"FF 1F 3F 7F 7F FF 7F 7F 3F 1F FF", "FF FF FF FF FF FF FF FF FF FF FF"},  // 13
};

// The 270 canton bytes of pass p (0 to 13), laid out from the column table.
inline std::string large_canton_pass(int p) {
  std::string pass = fill(270, 0xFF);
  for (int odd = 0; odd < 2; ++odd) {
    std::istringstream hex(kLargeCantonStarColumns[p][odd]);
    std::string star;
    unsigned byte = 0;
    while (hex >> std::hex >> byte) star += static_cast<char>(byte);
    const std::size_t first = odd == 0 ? 11 : 34;
    const std::size_t stars = odd == 0 ? 6 : 5;
    for (std::size_t j = 0; j < stars; ++j) pass.replace(first + 45 * j, star.size(), star);
  }
  return pass;
}

// The large flag: line spacing 8/72, 14 canton passes (120 dpi: a 50-column
// margin and the canton's 270 columns; 60 dpi: the stripe piece of 288) and
// 12 stripe-only passes (60 dpi, 448 columns), as the flag's layout has them.
inline std::string large_flag_stream() {
  std::string stream = esc("A\x08");
  for (int pass = 0; pass < 26; ++pass) {
    const bool red = (pass / 2) % 2 == 0;
    if (pass < 14) {
      stream += image('L', fill(50, 0x00) + large_canton_pass(pass));
      stream += image('K', red ? fill(288, 0xFF) : fill(287, 0x00) + fill(1, 0xFF));
    } else {
      stream += image('K', red ? fill(25, 0x00) + fill(423, 0xFF)
                               : fill(25, 0x00) + fill(1, 0xFF) + fill(421, 0x00) + fill(1, 0xFF));
    }
    stream += "\r\n";
  }
  return stream;
}

// The small flag at v/60 inch from the line start: four canton passes (120
// dpi: 2v blank columns and a 72-column field of plus-shaped stars, then a
// 54-column 60 dpi piece) and three stripe-only passes, the last without a
// line end, then the reset.
inline std::string small_flag_stream(int v) {
  // Star middle rows and left bar columns; a star leaves columns c and c + 1
  // unprinted on the rows above and below its middle, c - 2 .. c + 3 on it.
  std::vector<std::pair<int, int>> stars;
  for (int y : {3, 9, 15, 21, 26}) {
    for (int c : {6, 18, 30, 42, 54, 66}) stars.push_back({y, c});
  }
  for (int y : {6, 12, 18, 24}) {
    for (int c : {12, 24, 36, 48, 60}) stars.push_back({y, c});
  }
  auto field_dot = [&](int x, int y) {  // both counted from 1
    if (y > 28) return x == 1;
    for (auto [sy, c] : stars) {
      if ((y == sy - 1 || y == sy + 1) && (x == c || x == c + 1)) return false;
      if (y == sy && x >= c - 2 && x <= c + 3) return false;
    }
    return true;
  };
  std::string stream = esc("A\x08");
  for (int pass = 0; pass < 4; ++pass) {
    std::string canton = fill(2 * static_cast<std::size_t>(v), 0x00);
    for (int x = 1; x <= 72; ++x) {
      unsigned char byte = 0;
      for (int r = 0; r < 8; ++r) {
        if (field_dot(x, 8 * pass + r + 1)) byte |= static_cast<unsigned char>(0x80 >> r);
      }
      canton += static_cast<char>(byte);
    }
    stream += image('L', canton) + image('K', fill(53, 0xF0) + fill(1, 0xFF)) + "\r\n";
  }
  const std::string stripes = fill(v, 0x00) + fill(1, 0xFF) + fill(88, 0xF0) + fill(1, 0xFF);
  stream += image('K', stripes) + "\r\n" + image('K', stripes) + "\r\n";
  stream += image('K', fill(v, 0x00) + fill(90, 0xF0));
  return stream + esc("@");
}

// The large flag's whole job without captions, as the printer gets it: the
// passes, then the reset and two line ends (captions follow those).
inline std::string large_flag_job() {
  return large_flag_stream() + esc("@") + "\r\n\r\n";
}

}  // namespace kestravo::test_support
