// The CUPS image library (libcupsimage2), through which the page documents
// are written as PWG raster or Apple raster: loaded the first time such a
// document is made, not when a program starts, as the CUPS client library
// is (printer/network/cups_library.h). It brings the client library with it, whose
// media table (pwgMediaForSize) is found through it.
//
// The header's types and constants are used as they are; the functions are
// called through cupsimage_api(), once load_cupsimage_library() has
// succeeded.
#pragma once

#include <cups/cups.h>  // pwg.h's media table, which needs the rest first
#include <cups/raster.h>

#include <string>

namespace kestravo::preview {

#define KESTRAVO_CUPSIMAGE_FUNCTIONS(X) \
  X(cupsRasterClose)                    \
  X(cupsRasterErrorString)              \
  X(cupsRasterInitPWGHeader)            \
  X(cupsRasterOpen)                     \
  X(cupsRasterReadHeader2)              \
  X(cupsRasterReadPixels)               \
  X(cupsRasterWriteHeader2)             \
  X(cupsRasterWritePixels)
// The CUPS library's, found through the image library that brings it.
#define KESTRAVO_CUPSIMAGE_CUPS_FUNCTIONS(X) X(pwgMediaForSize)

// The library's functions, by their own names.
struct CupsImageApi {
  // A declarator cannot be put in parentheses here.
#define KESTRAVO_CUPSIMAGE_POINTER(name) \
  decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  KESTRAVO_CUPSIMAGE_FUNCTIONS(KESTRAVO_CUPSIMAGE_POINTER)
  KESTRAVO_CUPSIMAGE_CUPS_FUNCTIONS(KESTRAVO_CUPSIMAGE_POINTER)
#undef KESTRAVO_CUPSIMAGE_POINTER
};

// Loads the library once; false, with *why, when it cannot be loaded or
// lacks a function. Safe to call from any thread, as often as needed.
bool load_cupsimage_library(std::string* why);

// The functions; only after load_cupsimage_library() has returned true.
const CupsImageApi& cupsimage_api();

}  // namespace kestravo::preview
