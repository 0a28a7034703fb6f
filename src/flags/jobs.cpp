/*
 * Closes the caption file first, then the printer, by calling each one's close.
 */
#include "flags/jobs.h"

#include "flags/caption_file.h"
#include "printer/printer_channel.h"

namespace kestravo {

void close_all_files(CaptionFile& caption_file, PrinterChannel& printer) {
  caption_file.close();
  printer.close();
}

}  // namespace kestravo
