// The process-wide settings the program makes once, at start-up, before
// anything else runs.
#pragma once

namespace kestravo {

// A write to a reader that went away (SIGPIPE) and a write past the file size
// limit (SIGXFSZ) end the process by default. Ignored, they fail the write
// instead (EPIPE, EFBIG), and the printer's fault handling reports them like
// any other fault. The one place where either disposition is set.
void ignore_write_signals();

}  // namespace kestravo
