// The printed picture as a page document for a printer that does not take
// ESC/P: the preview's renderer (preview/page_document.h) drawing the whole
// printout, in memory, before anything of it is sent.
//
// Errors: false with *why; nothing throws.
#pragma once

#include <string>
#include <string_view>

#include "printer/page_choice.h"

namespace kestravo {

// Makes the page document of `printout` (the bytes a 9-pin ESC/P printer
// would get) as `plan` says, whole, into *document.
bool make_page(std::string_view printout, const PagePlan& plan, std::string* document, std::string* why);

}  // namespace kestravo
