// The printer channel: print statements (ordered lists of byte-string items,
// optionally closed by the line end 13 10) sent as a raw byte stream, with
// the line width and column rules; and the ESC/P command builders.
//
// Errors: every failure throws StepFailure with its ErrorCode. A statement
// cut off by a fault is remembered (printer/resume.h, JobResume); when the
// error trap runs the same statement again, and says so by its attempt
// number, or finish() is called again, the job goes on:
// - on a port that keeps the stream exact (a file, a FIFO, a queue), with the
//   first byte that the port did not take, so no byte reaches it twice;
// - on a printer (a device, a network printer), at the line: the printer may
//   have got any part of the bytes the port could not confirm, and may have
//   been switched off and on, forgetting the unprinted line, its line
//   spacing and the command it was inside. The retry sends what the resume
//   tracker gives (printer/resume.h): the end of that command, CAN CR, the
//   printer state in force, then the job again from the first byte of the
//   line (pass) that the printer may not have printed, then the rest. A
//   printer that kept everything strikes the same dots again in place; one
//   that was reset prints the line afresh. The one case no port can know: a
//   line end that was in flight and did arrive prints that line twice.
//
// Memory: a statement's items are handed to the port as they are, without
// joining them (the line end as a piece of its own), when the width sets no
// limit. For a printer, the tracker keeps the job's bytes from the first
// line the printer may not have printed; it is told what the printer surely
// has as a write's bytes go in, so a long line that went through is not
// held a second time.
//
// The channel does not own its port: whoever makes the port (the program)
// keeps it for as long as the channel lives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "escp/escp_commands.h"
#include "printer/port.h"
#include "printer/resume.h"

namespace kestravo {

using Items = std::vector<std::string>;

class PrinterChannel {
 public:
  explicit PrinterChannel(Port& port);

  // 1 to 255 (255: no limit); anything else raises ErrorCode 5.
  void set_width(int width);
  // One statement that does not end the printer line. `attempt` is the
  // error trap's count of runs of the step (RecoveryHandler::run_step): 1
  // for a new statement, which abandons one that a fault cut off; 2 and
  // more for the cut-off statement again, which goes on where it stopped.
  void print_items(const Items& items, int attempt = 1);
  // One statement that ends the line: the items, then 13 10.
  void print_line(const Items& items = {}, int attempt = 1);
  // The end of the job: waits until the printer has taken everything sent.
  // A step like a statement: a fault raises its ErrorCode, and calling it
  // again (the retry) sends first what the printer did not take.
  void finish();
  // Closes the device if it is open; sends nothing.
  void close();

  int width() const { return width_; }
  // What became of the job, for the line after the screen: whether any
  // write was tried, whether the end of the job was reached with nothing
  // written after it, and how many of the job's bytes the port took (bytes
  // that a resumed job sent again count once).
  struct JobRecord {
    bool began = false;
    bool finished = false;
    std::uint64_t bytes = 0;
  };
  const JobRecord& job_record() const { return record_; }
  int column() const { return column_; }

 private:
  void send_statement(const Items& items, bool end_line, int attempt);
  // Opens the port if it is closed; a fault raises its code.
  void open_port();
  // Writes `pieces` (the resumption, if one is due, is put before them).
  // Returns how many of their bytes the port took, and its fault.
  WriteResult send(std::span<const std::string_view> pieces);

  Port& port_;
  std::uint8_t width_ = 80;
  std::uint8_t column_ = 0;
  JobRecord record_;
  // What a fault leaves behind, until the job ends at close().
  JobResume resume_;
};

// The ESC/P commands the jobs send, from the shared vocabulary.
using escp::cmd_image_120;
using escp::cmd_image_60;
using escp::cmd_line_spacing;
using escp::cmd_reset;

}  // namespace kestravo
