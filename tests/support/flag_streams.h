// The printer streams of the tests, built from the flags' layout rules and
// not from the program's own tables: the bit-image commands, and the bytes a
// printer gets for the large flag and for the small flag at an offset.
#pragma once

#include <cstddef>
#include <initializer_list>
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

// The large flag: line spacing 8/72, 14 canton passes (120 dpi: a 50-column
// margin and the canton's 270 columns; 60 dpi: the stripe piece of 288) and
// 12 stripe-only passes (60 dpi, 448 columns), as the flag's layout has them.
// The canton is made from the star glyph and its lattice.
inline std::string large_flag_stream() {
  static const char* const kStar[11] = {"#####.#####", "####...####", "####...####", "...........",
                                        "#.........#", "##.......##", "###.....###", "##.......##",
                                        "#....#....#", "#..#####..#", "#.#######.#"};
  bool printed[112][270];
  for (auto& row : printed) {
    for (bool& dot : row) dot = true;
  }
  for (int k = 0; k < 9; ++k) {
    const int stars = k % 2 == 0 ? 6 : 5;
    for (int j = 0; j < stars; ++j) {
      const int x0 = (k % 2 == 0 ? 11 : 34) + 45 * j;
      const int y0 = 8 + 11 * k;
      for (int r = 0; r < 11; ++r) {
        for (int c = 0; c < 11; ++c) {
          if (kStar[r][c] == '.') printed[y0 + r][x0 + c] = false;
        }
      }
    }
  }
  std::string stream = esc("A\x08");
  for (int pass = 0; pass < 26; ++pass) {
    const bool red = (pass / 2) % 2 == 0;
    if (pass < 14) {
      std::string canton = fill(50, 0x00);
      for (int x = 0; x < 270; ++x) {
        unsigned char byte = 0;
        for (int r = 0; r < 8; ++r) {
          if (printed[8 * pass + r][x]) byte |= static_cast<unsigned char>(0x80 >> r);
        }
        canton += static_cast<char>(byte);
      }
      stream += image('L', canton);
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
