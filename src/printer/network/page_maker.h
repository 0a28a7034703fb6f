// The printed picture as a page document for a printer that does not take
// ESC/P: the preview's renderer (preview/page_document.h) drawing the whole
// printout, in memory, before anything of it is sent.
//
// The renderer and its libraries (zlib; the CUPS image library for rasters)
// are a module of their own, kestravo-page.so, loaded the first time a page
// is made, as the CUPS client library is: installed in
// LIBDIR/kestravo/modules, or, in the build, beside the program.
//
// Errors: false with *why (a module that cannot be loaded, a page that
// cannot be made); nothing throws.
#pragma once

#include <string>
#include <string_view>

#include "printer/network/page_choice.h"

namespace kestravo {

// Makes the page document of `printout` (the bytes a 9-pin ESC/P printer
// would get) as `plan` says, whole, into *document.
bool make_page(std::string_view printout, const PagePlan& plan, std::string* document,
               std::string* why);

// The module's entry point: make_page's work, by this C name.
using PageMakerEntry = bool(std::string_view printout, const PagePlan& plan, std::string* document,
                            std::string* why);
inline constexpr const char* kPageMakerEntry = "kestravo_make_page";

}  // namespace kestravo
