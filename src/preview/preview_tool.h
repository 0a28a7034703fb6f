// The kestravo-preview command: reads a printout (the bytes a 9-pin ESC/P
// printer would receive) and writes PNG pictures of the printed paper.
//
// The printout is read twice, a window at a time: once to sum it up (its
// extent, its colours, its warnings), once to draw it band by band, so that
// memory stays small whatever its length.
//
// Errors: everything ends in the exit status, with one line on `err` per
// problem; nothing is thrown. 0 when the pictures were written (warnings
// about the stream may have been printed), 1 when the printout cannot be read,
// a picture cannot be written (or would overwrite the printout), or --page
// letter stopped at the page limit, 2 for a usage error or, with --strict,
// any warning.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kestravo::preview {

inline constexpr int kExitWritten = 0;
inline constexpr int kExitFileProblem = 1;
inline constexpr int kExitUsage = 2;

// `args` are the command-line arguments without the program name.
int run_preview_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The picture named when the command line names none: the printout's name with
// its extension replaced by .png, or .png appended when it has none (or when
// that would name the printout itself).
std::string default_picture_path(const std::string& printout_path);

// The picture of page `page` (1, 2, ...) when the paper is cut into pages:
// OUT without its .png, then -page.png.
std::string page_picture_path(const std::string& picture_path, int page);

}  // namespace kestravo::preview
