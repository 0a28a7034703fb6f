// A private CUPS server of the tests' own: its configuration and spool in a
// temporary folder, listening on a free loopback port only, with one raw
// queue, testq, whose backend is the tests' own and plays the printer. Needs
// root and Debian's cups-daemon; start() says why when it cannot run.
//
// The backend writes each job it takes to out/job.ID. What it does with the
// next job is the word in out/mode.once, which it removes (without the file
// it takes the job):
//   media-empty  reports STATE: +media-empty and "Out of paper", waits until
//                out/go exists, clears the state and takes the job
//   stop         says "Printer on fire" and exits with CUPS_BACKEND_STOP: the
//                queue stops and the job stays queued
//   slow         waits 3 s, then takes the job
//   fail         exits with CUPS_BACKEND_FAILED; the queue's error policy
//                aborts the job
//
// Queues with drivers can be added: one whose driver is a PostScript
// printer's (a PPD of the tests' own, the same capture backend, so that the
// backend keeps the PostScript the filters made), and an IPP Everywhere
// queue in front of an IPP printer (lpadmin -m everywhere). Their filters
// are the system's (cups-filters, cups-core-drivers: ServerBin's filter
// entry points at /usr/lib/cups/filter).
//
// A job whose document has not come within 2 s of its creation is given up
// by the server (MultipleOperationTimeout), so that tests can see it end;
// its other give-up timers (Timeout, JobKillDelay) are short too. The server
// looks for such jobs only when something happens, or every 10 s:
// job_state_once_given_up makes it look once the time is up.
//
// Errors: start() and restart() return false with the reason; nothing throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace kestravo::test_support {

class PrivateCupsServer {
 public:
  // How the server is set up.
  struct Options {
    bool job_history = true;  // else PreserveJobHistory No: a job is forgotten once it ends
    bool password = false;    // Create-Job demands Basic authentication
  };
  PrivateCupsServer() = default;
  explicit PrivateCupsServer(Options options) : options_(options) {}
  // Ends the server (resuming it first if it was paused).
  ~PrivateCupsServer();
  PrivateCupsServer(const PrivateCupsServer&) = delete;
  PrivateCupsServer& operator=(const PrivateCupsServer&) = delete;

  bool start(std::string* why);
  // Ends the server, and starts it again on the same port, with its jobs.
  void stop() { end(); }
  bool start_again(std::string* why) { return launch(why); }
  // Stops the server's process (SIGSTOP) and lets it go on (SIGCONT): a
  // server that holds its answers.
  void pause();
  void resume();

  // "127.0.0.1:PORT", for CUPS_SERVER or QUEUE@HOST.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& root() const { return root_; }
  // Adds a queue with a PostScript driver, whose backend is the capture one.
  bool add_postscript_queue(const std::string& name, std::string* why) const;
  // Adds an IPP Everywhere queue for the IPP printer at `printer_uri`.
  bool add_everywhere_queue(const std::string& name, const std::string& printer_uri,
                            std::string* why) const;
  // The queue's printer-make-and-model; empty when the server names none.
  std::string make_and_model(const std::string& queue) const;
  // Sets what the backend does with the next job.
  void next_job(const std::string& mode) const;
  // Lets a media-empty backend go on.
  void paper_loaded() const;
  // Runs a CUPS tool (cupsdisable, cancel, ...) against this server, with
  // "-h SERVER" put after the tool's name; true when it exited with 0.
  bool tool(std::vector<std::string> argv) const;

  // Every job the backend wrote, by job id.
  std::map<int, std::string> printed() const;
  // Waits up to `timeout` for the backend to have written job `id`.
  std::optional<std::string> wait_printed(int id, std::chrono::milliseconds timeout) const;
  // The state of job `id` as the server gives it (IPP job-state: 3 pending,
  // 4 held, 5 processing, 6 stopped, 7 cancelled, 8 aborted, 9 completed),
  // with its reasons after a blank; empty when it does not answer.
  std::string job_state(int id) const;
  // The state of job `id`, held for want of its document, once the server
  // has had the chance to give it up: taken the moment its timeout has run
  // out by the server's clock.
  std::string job_state_once_given_up(int id) const;
  // How many jobs the server knows of, whatever their state.
  int job_count() const;

 private:
  static constexpr int kMultipleOperationTimeout = 2;  // seconds
  bool launch(std::string* why);
  void end();

  std::optional<TempFolder> folder_;  // removed after cupsd has ended
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
  Options options_;
};

}  // namespace kestravo::test_support
