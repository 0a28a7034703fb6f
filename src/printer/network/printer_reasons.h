// What an IPP printer's and its job's state words mean for a job being
// followed: which printer reasons stop it, and why a job waits. Used by the
// queue port and the IPP printer port; the words are IPP's own (printer-state-reasons,
// job-state-reasons).
#pragma once

#include <cups/ipp.h>

#include <string>
#include <string_view>

namespace kestravo {

// What one look at a job found.
struct JobLook {
  int job_state = -1;       // an ipp_jstate_t; -1: the server gave none
  std::string job_reasons;  // joined with ','
  int documents = -1;       // the job's documents; -1 when not given
  ipp_pstate_t printer_state = IPP_PSTATE_IDLE;
  std::string printer_reasons;  // joined with ','
  std::string printer_message;
  bool accepting = true;
};

// Whether a reason means the printer cannot go on by itself (media-empty,
// media-jam, offline, cover-open, paused, ...), with or without "-error" or
// "-report"; a "-warning" never does.
bool reason_stops(std::string_view reason);
// The first reason of `joined` (joined with ',') that stops the printer, or
// empty.
std::string stopping_reason(const std::string& joined);
bool has_keyword(const std::string& joined, std::string_view keyword);
// The values of a keyword attribute of `response`, joined with ','.
std::string keywords(ipp_t* response, const char* name);
// Reads printer-state, printer-state-reasons, printer-state-message and
// printer-is-accepting-jobs into *seen.
void read_printer_state(ipp_t* response, JobLook* seen);
// Why a pending or processing job cannot go on ("the job is held (...)",
// "the printer is stopped (...)", "the printer reports media-empty"), or
// empty when waiting is right.
std::string waiting_reason(const JobLook& seen);

}  // namespace kestravo
