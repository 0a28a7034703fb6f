// The print-queue port (cups:QUEUE): the job goes to a CUPS server through
// the CUPS client library, as one document (the bytes raw, or for a queue
// with a driver the printed picture as a page), and is followed until the
// printer has it. What it reports and why is described in network_ports.h.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fd_wait.h"
#include "printer/cups_library.h"
#include "printer/network_ports.h"
#include "printer/page_maker.h"
#include "printer/queue_document.h"
#include "printer/progress_wait.h"
#include "printer/report_text.h"

namespace kestravo {

namespace {

using std::chrono::milliseconds;

// The most of the job handed to the library in one call.
constexpr std::size_t kSendPiece = 65536;

bool valid_queue_name(std::string_view queue) {
  return !queue.empty() && std::all_of(queue.begin(), queue.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

bool valid_host(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']';
  });
}

// The printer's or the job's reasons that mean it cannot go on by itself.
// A reason may carry a "-error" or "-report" suffix; "-warning" is only a
// warning.
bool reason_stops(std::string_view reason) {
  if (reason.ends_with("-warning")) return false;
  for (const std::string_view suffix : {"-error", "-report"}) {
    if (reason.ends_with(suffix)) {
      reason.remove_suffix(suffix.size());
      break;
    }
  }
  constexpr std::string_view kStopping[] = {
      "media-empty",      "media-jam",          "media-needed",        "offline",
      "cover-open",       "door-open",          "interlock-open",      "other",
      "paused",           "shutdown",           "toner-empty",         "marker-supply-empty",
      "output-area-full", "input-tray-missing", "output-tray-missing", "spool-area-full",
  };
  return std::find(std::begin(kStopping), std::end(kStopping), reason) != std::end(kStopping);
}

// The values of a keyword attribute, joined with ','.
std::string keywords(ipp_t* response, const char* name) {
  std::string joined;
  ipp_attribute_t* attribute = cups_api().ippFindAttribute(response, name, IPP_TAG_ZERO);
  for (int i = 0; attribute != nullptr && i < cups_api().ippGetCount(attribute); ++i) {
    const char* value = cups_api().ippGetString(attribute, i, nullptr);
    if (value == nullptr) continue;
    if (!joined.empty()) joined += ',';
    joined += value;
  }
  return joined;
}

bool has_keyword(const std::string& joined, std::string_view keyword) {
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == keyword) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// What one look at the job found.
struct JobLook {
  ipp_jstate_t job_state = IPP_JSTATE_PENDING;
  std::string job_reasons;
  ipp_pstate_t printer_state = IPP_PSTATE_IDLE;
  std::string printer_reasons;
  std::string printer_message;
  bool accepting = true;
};

// The first reason in `joined` that stops the printer, or empty.
std::string stopping_reason(const std::string& joined) {
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view reason = rest.substr(0, comma);
    if (reason_stops(reason)) return std::string(reason);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

struct HttpClose {
  void operator()(http_t* http) const { cups_api().httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
  void operator()(ipp_t* ipp) const { cups_api().ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// The library's wait for the server gives up when its timeout has passed.
int give_up(http_t*, void*) {
  return 0;
}

class CupsPort final : public Port {
 public:
  CupsPort(std::string_view target, const PortSettings& settings)
      : target_(target), deadline_(settings.deadline) {}
  ~CupsPort() override { close(); }

  std::optional<ErrorCode> open() override;
  bool is_open() const override { return open_; }
  WriteResult write(std::string_view bytes) override;
  std::optional<ErrorCode> finish() override;
  void close() override;
  std::string final_problem() const override { return problem_; }
  std::string final_success() const override { return success_; }

 private:
  // Where a job stands.
  enum class Stage {
    kNone,      // no job on the server
    kCreated,   // created; its document is not (or not known to be) complete
    kSubmitted  // its whole document is on the server
  };

  std::optional<ErrorCode> connect();
  void disconnect() { http_.reset(); }
  // A fault of the server itself: not answering, gone, or refusing.
  ErrorCode server_fault(const std::string& doing);
  std::string printer_uri() const;
  std::optional<ErrorCode> create_job();
  // The server's default queue (CUPS-Get-Default), on this connection.
  std::optional<ErrorCode> find_default_queue();
  // Whether the queue gets the bytes or the page (the printer value's
  // choice, else the server's words), and the page when it does.
  std::optional<ErrorCode> choose_document();
  std::optional<ErrorCode> send_document();
  // Asks for the job's and the printer's state; nullopt when the server did
  // not answer.
  std::optional<JobLook> look();
  // After a send that was cut off: whether the server has the whole
  // document. Cancels the job when it has not.
  std::optional<ErrorCode> settle_cut_off_job();
  std::optional<ErrorCode> follow();
  void cancel_unfinished();
  std::string job_name(int id) const {
    return printable_for_report(queue_) + "-" + std::to_string(id);
  }
  std::string server_name() const;

  std::string target_;
  milliseconds deadline_;
  std::string queue_;  // the destination, once open() has found it
  std::string host_;   // the server named in the target, or empty for the library's own
  int port_number_ = 0;
  bool open_ = false;
  Http http_;
  // The whole job: the server gets it as one document at the end, so that
  // nothing of a job left part-way (ESC, a signal, kill -9) is ever printed.
  std::string job_;
  bool have_job_ = false;
  std::optional<QueueDocument> chosen_;  // by the printer value's ?document=
  std::optional<QueueDocument> document_kind_;  // what this queue gets, once known
  std::string page_;  // the page made from job_, for a queue that gets one
  Stage stage_ = Stage::kNone;
  int job_id_ = 0;
  std::string ended_jobs_;        // jobs of this flag cancelled or aborted on the server
  bool ended_on_server_ = false;  // the last fault: the job ended there unprinted
  std::string problem_;
  std::string success_;
};

std::string CupsPort::server_name() const {
  if (!host_.empty()) return host_ + ":" + std::to_string(port_number_);
  const std::string server = printable_for_report(cups_api().cupsServer());
  // A local socket has no port.
  return server.starts_with('/') ? server : server + ":" + std::to_string(cups_api().ippPort());
}

std::optional<ErrorCode> CupsPort::open() {
  if (open_) return std::nullopt;
  if (std::string why; !load_cups_library(&why)) {
    problem_ = "cups: the CUPS client library cannot be loaded: " + why;
    return ErrorCode::kDeviceUnavailable;
  }
  std::string option_problem;
  const std::optional<QueueValue> value = parse_queue_value(target_, &option_problem);
  if (!value) {
    problem_ = option_problem;
    return ErrorCode::kDeviceUnavailable;
  }
  chosen_ = value->document;
  std::string_view target = value->destination;
  std::string_view host;
  if (const std::size_t at = target.find('@'); at != std::string_view::npos) {
    host = target.substr(at + 1);
    target = target.substr(0, at);
    if (!valid_host(host)) {
      problem_ = "cups: '" + printable_for_report(host) + "' is not a valid server name";
      return ErrorCode::kDeviceUnavailable;
    }
  }
  if (!target.empty() && !valid_queue_name(target)) {
    problem_ = "cups: '" + printable_for_report(target) + "' is not a valid queue name";
    return ErrorCode::kDeviceUnavailable;
  }
  host_.clear();
  port_number_ = cups_api().ippPort();
  if (!host.empty()) {
    const std::size_t colon = host.rfind(':');
    const std::size_t bracket = host.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      port_number_ = std::atoi(std::string(host.substr(colon + 1)).c_str());
      host = host.substr(0, colon);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (port_number_ <= 0 || port_number_ > 65535 || host.empty()) {
      problem_ = "cups: '" + printable_for_report(target_) + "' is not QUEUE@HOST[:PORT]";
      return ErrorCode::kDeviceUnavailable;
    }
    host_ = host;
  }
  queue_ = target;
  if (queue_.empty()) {
    // The server's default queue.
    if (const std::optional<ErrorCode> fault = find_default_queue()) return fault;
  }
  job_.clear();
  have_job_ = false;
  problem_.clear();
  open_ = true;
  return std::nullopt;
}

std::optional<ErrorCode> CupsPort::find_default_queue() {
  if (const std::optional<ErrorCode> fault = connect()) return fault;
  ipp_t* request = cups_api().ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
  const char* wanted[] = {"printer-name"};
  cups_api().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                wanted);
  const Ipp response(cups_api().cupsDoRequest(http_.get(), request, "/"));
  ipp_attribute_t* name =
      response ? cups_api().ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME) : nullptr;
  if (cups_api().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ||
      (cups_api().cupsLastError() <= IPP_STATUS_OK_CONFLICTING && name == nullptr)) {
    problem_ = "cups: the server " + server_name() + " has no default queue";
    return ErrorCode::kDeviceUnavailable;
  }
  if (name == nullptr) return server_fault("asking for the default queue");
  queue_ = cups_api().ippGetString(name, 0, nullptr);
  return std::nullopt;
}

std::optional<ErrorCode> CupsPort::connect() {
  if (http_) return std::nullopt;
  const std::string host = host_.empty() ? std::string(cups_api().cupsServer()) : host_;
  const int deadline_ms = static_cast<int>(std::min<long long>(deadline_.count(), 1 << 30));
  http_.reset(cups_api().httpConnect2(host.c_str(), host_.empty() ? cups_api().ippPort() : port_number_, nullptr,
                           AF_UNSPEC, cups_api().cupsEncryption(), 1, deadline_ms, nullptr));
  if (!http_) {
    problem_ = "cups: no connection to the server " + server_name() + " within " +
               std::to_string(deadline_.count()) + " ms: " + std::strerror(errno);
    return ErrorCode::kDeviceTimeout;
  }
  cups_api().httpSetTimeout(http_.get(), static_cast<double>(deadline_.count()) / 1000.0, give_up, nullptr);
  return std::nullopt;
}

ErrorCode CupsPort::server_fault(const std::string& doing) {
  const ipp_status_t status = cups_api().cupsLastError();
  const std::string said = printable_for_report(cups_api().cupsLastErrorString());
  const int http_error = http_ ? cups_api().httpError(http_.get()) : 0;
  disconnect();
  switch (status) {
    case IPP_STATUS_ERROR_NOT_FOUND:
    case IPP_STATUS_ERROR_NOT_POSSIBLE:
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED:
      problem_ = "cups: " + doing + " on " + printable_for_report(queue_) + ": " + said;
      return ErrorCode::kDeviceUnavailable;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
      problem_ = "cups: the queue " + printable_for_report(queue_) + " accepts no jobs: " + said;
      return ErrorCode::kDeviceTimeout;
    default:
      if (http_error == ETIMEDOUT) {
        problem_ = "cups: no answer from the server " + server_name() + " within " +
                   std::to_string(deadline_.count()) + " ms (" + doing + ")";
      } else if (http_error != 0) {
        problem_ = "cups: the server " + server_name() + " went away (" + doing + ")";
      } else {
        problem_ = "cups: the server " + server_name() + " failed (" + doing + "): " + said;
      }
      return ErrorCode::kDeviceTimeout;
  }
}

std::string CupsPort::printer_uri() const {
  char uri[1024];
  cups_api().httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                   "/printers/%s", queue_.c_str());
  return uri;
}

std::optional<ErrorCode> CupsPort::create_job() {
  // Create-Job on this port's own connection, as cupsCreateJob would send
  // it: the library's function first looks the queue up through
  // connections of its own, which the deadline does not bound (a server
  // that never answers kept it for two minutes) and which go to the
  // library's default server rather than a QUEUE@HOST one.
  ipp_t* request = cups_api().ippNewRequest(IPP_OP_CREATE_JOB);
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               printer_uri().c_str());
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cups_api().cupsUser());
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "kestravo flag");
  const Ipp response(cups_api().cupsDoRequest(http_.get(), request, "/printers/"));
  ipp_attribute_t* id_attribute =
      response ? cups_api().ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER) : nullptr;
  const int id = id_attribute ? cups_api().ippGetInteger(id_attribute, 0) : 0;
  if (cups_api().cupsLastError() > IPP_STATUS_OK_CONFLICTING || id <= 0) {
    return server_fault("creating the job");
  }
  job_id_ = id;
  stage_ = Stage::kCreated;
  return std::nullopt;
}

std::optional<ErrorCode> CupsPort::send_document() {
  // The document is the job's last: the server starts it once every byte is
  // there, and drops a document whose sending was cut off.
  const bool page = document_kind_ == QueueDocument::kPage;
  const std::string& body = page ? page_ : job_;
  if (cups_api().cupsStartDocument(http_.get(), queue_.c_str(), job_id_, "flag",
                                   page ? CUPS_FORMAT_PDF : CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
    return server_fault("sending the job");
  }
  for (std::size_t at = 0; at < body.size(); at += kSendPiece) {
    const std::size_t piece = std::min(kSendPiece, body.size() - at);
    if (cups_api().cupsWriteRequestData(http_.get(), body.data() + at, piece) != HTTP_STATUS_CONTINUE) {
      return server_fault("sending the job");
    }
  }
  // The library keeps the last status when the answer never came: the
  // connection's own error tells.
  if (cups_api().cupsFinishDocument(http_.get(), queue_.c_str()) > IPP_STATUS_OK_CONFLICTING ||
      cups_api().httpError(http_.get()) != 0) {
    return server_fault("sending the job");
  }
  stage_ = Stage::kSubmitted;
  return std::nullopt;
}

std::optional<JobLook> CupsPort::look() {
  JobLook seen;
  const std::string printer = printer_uri();
  const char* uri = printer.c_str();
  {
    ipp_t* request = cups_api().ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    cups_api().ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id_);
    cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cups_api().cupsUser());
    const char* wanted[] = {"job-state", "job-state-reasons"};
    cups_api().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                  wanted);
    const Ipp response(cups_api().cupsDoRequest(http_.get(), request, "/"));
    if (!response || cups_api().cupsLastError() > IPP_STATUS_OK_CONFLICTING) return std::nullopt;
    seen.job_state = static_cast<ipp_jstate_t>(
        cups_api().ippGetInteger(cups_api().ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM), 0));
    seen.job_reasons = keywords(response.get(), "job-state-reasons");
  }
  ipp_t* request = cups_api().ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  const char* wanted[] = {"printer-state", "printer-state-reasons", "printer-state-message",
                          "printer-is-accepting-jobs"};
  cups_api().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr,
                wanted);
  const Ipp response(cups_api().cupsDoRequest(http_.get(), request, "/"));
  if (!response || cups_api().cupsLastError() > IPP_STATUS_OK_CONFLICTING) return std::nullopt;
  seen.printer_state = static_cast<ipp_pstate_t>(
      cups_api().ippGetInteger(cups_api().ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM), 0));
  seen.printer_reasons = keywords(response.get(), "printer-state-reasons");
  if (ipp_attribute_t* message =
          cups_api().ippFindAttribute(response.get(), "printer-state-message", IPP_TAG_TEXT)) {
    if (const char* text = cups_api().ippGetString(message, 0, nullptr)) seen.printer_message = text;
  }
  if (ipp_attribute_t* accepting =
          cups_api().ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) {
    seen.accepting = cups_api().ippGetBoolean(accepting, 0) != 0;
  }
  return seen;
}

std::optional<ErrorCode> CupsPort::settle_cut_off_job() {
  const std::optional<JobLook> seen = look();
  const bool lost = !seen && cups_api().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
  if (!seen && !lost) return server_fault("asking for job " + job_name(job_id_));
  const bool gone = lost || seen->job_state >= IPP_JSTATE_CANCELED;
  if (!lost && seen->job_state == IPP_JSTATE_COMPLETED) {
    stage_ = Stage::kSubmitted;
    return std::nullopt;
  }
  if (!gone && !has_keyword(seen->job_reasons, "job-incoming")) {
    stage_ = Stage::kSubmitted;  // the whole document had arrived
    return std::nullopt;
  }
  // Kept in the server's history, so that its fate can be looked up.
  if (!gone &&
      cups_api().cupsCancelJob2(http_.get(), queue_.c_str(), job_id_, 0) > IPP_STATUS_OK_CONFLICTING) {
    return server_fault("cancelling the cut-off job " + job_name(job_id_));
  }
  if (!ended_jobs_.empty()) ended_jobs_ += ", ";
  ended_jobs_ += job_name(job_id_) + " was cut off and cancelled";
  stage_ = Stage::kNone;
  job_id_ = 0;
  return std::nullopt;
}

std::optional<ErrorCode> CupsPort::follow() {
  for (;;) {
    std::optional<JobLook> seen = look();
    if (!seen && cups_api().cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND && http_) {
      // The connection broke rather than timed out: the server may have let
      // this connection go (an idle one) while it is still there, or be
      // gone. A look changes nothing, so it is asked again, once, on a new
      // connection: a server that is gone refuses it, and one whose answers
      // are held gives no answer within the deadline.
      const int error = cups_api().httpError(http_.get());
      if (error != 0 && error != ETIMEDOUT) {
        disconnect();
        if (connect()) {
          problem_ = "cups: the server " + server_name() + " went away (following job " +
                     job_name(job_id_) + ")";
          return ErrorCode::kDeviceTimeout;
        }
        seen = look();
      }
    }
    // A job the server no longer knows (its queue removed, its spool lost)
    // ends like one cancelled: the retry submits the flag again.
    const bool lost = !seen && cups_api().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
    if (!seen && !lost) return server_fault("following job " + job_name(job_id_));
    const std::string name = job_name(job_id_);
    if (!lost && seen->job_state == IPP_JSTATE_COMPLETED) return std::nullopt;
    if (lost || seen->job_state == IPP_JSTATE_CANCELED || seen->job_state == IPP_JSTATE_ABORTED) {
      const char* how = lost                                     ? "lost"
                        : seen->job_state == IPP_JSTATE_CANCELED ? "cancelled"
                                                                 : "aborted";
      if (!ended_jobs_.empty()) ended_jobs_ += ", ";
      ended_jobs_ += name + " was " + how;
      problem_ = "cups: job " + name + " was " + how + " on the server; the flag was not printed";
      ended_on_server_ = true;
      stage_ = Stage::kNone;
      job_id_ = 0;
      return ErrorCode::kDeviceUnavailable;
    }
    if (has_keyword(seen->job_reasons, "job-incoming")) {
      // The server still waits for the document: it did not arrive whole.
      // The retry cancels this job and submits a new one.
      stage_ = Stage::kCreated;
      problem_ = "cups: job " + name + " did not reach the server whole";
      return ErrorCode::kDeviceTimeout;
    }
    // Pending or processing: waiting is right unless the printer or the
    // queue cannot go on, or the job is held.
    std::string why;
    if (seen->job_state == IPP_JSTATE_HELD) {
      why = "the job is held (" + seen->job_reasons + ")";
    } else if (seen->printer_state == IPP_PSTATE_STOPPED) {
      const std::string reason = stopping_reason(seen->printer_reasons);
      why = "the printer is stopped (" + (reason.empty() ? seen->printer_reasons : reason) + ")";
    } else if (const std::string reason = stopping_reason(seen->printer_reasons); !reason.empty()) {
      why = "the printer reports " + reason;
    }
    if (!why.empty()) {
      problem_ = "cups: job " + name + " waits in the queue: " + printable_for_report(why);
      if (!seen->printer_message.empty()) {
        problem_ += ": \"" + printable_for_report(seen->printer_message) + "\"";
      }
      problem_ += "; it stays queued and prints when the printer can go on (cancel " + name +
                  " removes it)";
      return ErrorCode::kDeviceTimeout;
    }
    wait_for_any({}, Clock::now() + kJobFollowCheck);
  }
}

WriteResult CupsPort::write(std::string_view bytes) {
  if (!open_) {
    if (const std::optional<ErrorCode> fault = open()) return {0, fault};
  }
  job_.append(bytes);
  have_job_ = true;
  return {bytes.size(), std::nullopt};
}

std::optional<ErrorCode> CupsPort::finish() {
  if (!have_job_) return std::nullopt;  // nothing printed, or the job is done
  ended_on_server_ = false;
  if (const std::optional<ErrorCode> fault = connect()) return fault;
  if (stage_ == Stage::kCreated && job_id_ > 0) {
    // A job whose sending was cut off: it prints only if the server has
    // all of it; otherwise it is cancelled before a new one is made.
    if (const std::optional<ErrorCode> fault = settle_cut_off_job()) return fault;
  }
  if (stage_ == Stage::kNone) {
    // A page is made whole before the job exists on the server.
    if (const std::optional<ErrorCode> fault = choose_document()) return fault;
    if (const std::optional<ErrorCode> fault = create_job()) return fault;
  }
  if (stage_ == Stage::kCreated) {
    if (const std::optional<ErrorCode> fault = send_document()) return fault;
  }
  if (const std::optional<ErrorCode> fault = follow()) return fault;

  success_ = "printed as " + job_name(job_id_);
  if (!ended_jobs_.empty()) success_ += " (" + ended_jobs_ + ")";
  problem_.clear();
  disconnect();
  job_.clear();
  have_job_ = false;
  stage_ = Stage::kNone;
  job_id_ = 0;
  ended_jobs_.clear();
  open_ = false;
  return std::nullopt;
}

std::optional<ErrorCode> CupsPort::choose_document() {
  QueueAnswer answer;
  if (chosen_ != QueueDocument::kRaw && !ask_queue(http_.get(), printer_uri(), &answer)) {
    return server_fault("asking about the queue");
  }
  document_kind_ = chosen_ ? *chosen_ : guess_queue_document(answer.facts).document;
  if (document_kind_ != QueueDocument::kPage) return std::nullopt;
  std::string why;
  if (!make_page(job_, queue_page_plan(answer), &page_, &why)) {
    problem_ = "cups: the page for " + printable_for_report(queue_) + " could not be made: " + why;
    return ErrorCode::kDeviceUnavailable;
  }
  return std::nullopt;
}

void CupsPort::cancel_unfinished() {
  // A job created but not known to have its whole document: cancelled, so
  // that the server never prints a part of it. Within one deadline; if the
  // server does not answer, it gives up the job without its document itself.
  if (connect()) return;
  cups_api().cupsCancelJob2(http_.get(), queue_.c_str(), job_id_, 0);
}

void CupsPort::close() {
  if (!open_) return;
  if (have_job_) {
    if (stage_ == Stage::kSubmitted) {
      const std::string name = job_name(job_id_);
      if (problem_.find("stays queued") == std::string::npos) {
        problem_ += std::string(problem_.empty() ? "cups: " : "; ") + "job " + name +
                    " stays queued (cancel " + name + " removes it)";
      }
    } else if (!(stage_ == Stage::kNone && ended_on_server_)) {
      if (stage_ == Stage::kCreated) cancel_unfinished();
      const std::string left = "the job was not submitted: it was left before its end";
      problem_ = problem_.empty() ? "cups: " + left : problem_ + "; " + left;
    }
  }
  disconnect();
  job_.clear();
  have_job_ = false;
  stage_ = Stage::kNone;
  job_id_ = 0;
  open_ = false;
}

}  // namespace

std::unique_ptr<Port> make_cups_port(std::string_view queue, const PortSettings& settings) {
  return std::make_unique<CupsPort>(queue, settings);
}

}  // namespace kestravo
