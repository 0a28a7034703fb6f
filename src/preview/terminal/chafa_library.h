// libchafa, which turns a picture into what a terminal draws (sixels, the
// kitty and iTerm2 image protocols, or Unicode symbols in colour) and knows
// terminals by their environment. It is loaded when a picture is first shown
// in the terminal rather than when kestravo-preview starts, so that writing
// PNG pictures neither needs it nor pays for loading it and its GLib.
//
// The header's types and constants are used as they are; the functions are
// called through chafa_api(), once load_chafa_library() has succeeded.
#pragma once

#include <chafa.h>

#include <string>

namespace kestravo::preview {

#define KESTRAVO_CHAFA_FUNCTIONS(X)        \
  X(chafa_calc_canvas_geometry)            \
  X(chafa_canvas_config_new)               \
  X(chafa_canvas_config_set_canvas_mode)   \
  X(chafa_canvas_config_set_cell_geometry) \
  X(chafa_canvas_config_set_geometry)      \
  X(chafa_canvas_config_set_pixel_mode)    \
  X(chafa_canvas_config_set_symbol_map)    \
  X(chafa_canvas_config_unref)             \
  X(chafa_canvas_draw_all_pixels)          \
  X(chafa_canvas_new)                      \
  X(chafa_canvas_print)                    \
  X(chafa_canvas_unref)                    \
  X(chafa_symbol_map_add_by_tags)          \
  X(chafa_symbol_map_new)                  \
  X(chafa_symbol_map_unref)                \
  X(chafa_term_db_detect)                  \
  X(chafa_term_db_get_default)             \
  X(chafa_term_info_have_seq)              \
  X(chafa_term_info_supplement)            \
  X(chafa_term_info_unref)
// GLib's, found through the library that brings it.
#define KESTRAVO_CHAFA_GLIB_FUNCTIONS(X) X(g_string_free)

// The library's functions, by their own names (g_string_free is GLib's,
// found through the library that brings it).
struct ChafaApi {
  // A declarator cannot be put in parentheses here.
#define KESTRAVO_CHAFA_POINTER(name) \
  decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  KESTRAVO_CHAFA_FUNCTIONS(KESTRAVO_CHAFA_POINTER)
  KESTRAVO_CHAFA_GLIB_FUNCTIONS(KESTRAVO_CHAFA_POINTER)
#undef KESTRAVO_CHAFA_POINTER
};

// Loads the library once; false, with *why, when it cannot be loaded or
// lacks a function.
bool load_chafa_library(std::string* why);

// The functions; only after load_chafa_library() has returned true.
const ChafaApi& chafa_api();

}  // namespace kestravo::preview
