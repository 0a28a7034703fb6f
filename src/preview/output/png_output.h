// Writes PNG files (its own encoder and deflate, zlib's checksums), 8-bit
// grey, 8-bit RGB or 1-bit black and white, whose pHYs chunk records the physical resolution
// (pixels per metre, horizontal and vertical apart), taking the rows one
// after another so that a tall picture never has to be held whole.
//
// A picture given a path is written as an atomic file (atomic_file.h): it
// appears whole or not at all, a device or a pipe is written in place, and a
// symbolic link is followed.
//
// Errors: returned as a message (empty on success), never thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestravo::preview {

struct PngPicture {
  int width = 0;
  int height = 0;
  int x_dpi = 0;
  int y_dpi = 0;
  bool colour = false;  // RGB, else grey
  // Bits a pixel of a grey picture: 8, or 1 for black and white (a row is
  // (width + 7) / 8 bytes, the leftmost pixel in the top bit, 0 black).
  int bit_depth = 8;
};

// The bytes of one row of the picture as write_row takes it.
std::size_t png_row_bytes(const PngPicture& picture);

// Takes the next bytes of a picture; a message when they cannot be kept.
using PngSink = std::function<std::string(const std::uint8_t* bytes, std::size_t size)>;

class PngFile {
 public:
  PngFile();
  ~PngFile();  // abandons a picture that was not finished
  PngFile(const PngFile&) = delete;
  PngFile& operator=(const PngFile&) = delete;

  std::string open(const std::string& path, const PngPicture& picture);
  // The picture's bytes handed to the caller as they come, in pieces of
  // any size (a document that holds the picture's data, for one).
  std::string open(PngSink sink, const PngPicture& picture);
  // png_row_bytes(picture) bytes: width, 3 * width for RGB, or the packed bits.
  std::string write_row(const std::uint8_t* pixels);
  // Where the next row's pixels may be drawn; write_row() of that place
  // copies nothing. Null when no picture is open or it has all its rows.
  std::uint8_t* row_space();
  // After the last row: completes the file and puts it in place.
  std::string finish();
  // Drops the picture; removes its temporary file, if one was made.
  void abandon();

  struct State;  // png_output.cpp's own

 private:
  std::string start(const PngPicture& picture);  // the header, once the file is open
  std::unique_ptr<State> state_;
};

// Pixels per metre for a resolution in dots per inch, as pHYs records it.
std::uint32_t pixels_per_metre(int dpi);

}  // namespace kestravo::preview
