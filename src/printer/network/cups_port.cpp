// The print-queue port (cups:QUEUE): the job goes to a CUPS server through
// the CUPS client library, as one document (the bytes raw, or for a queue
// with a driver the printed picture as a page), and is followed until the
// printer has it. What it reports and why is described in network_ports.h.

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/fd_wait.h"
#include "base/report_text.h"
#include "base/unique_fd.h"
#include "printer/network/cups_library.h"
#include "printer/network/job_watch.h"
#include "printer/network/name_lookup.h"
#include "printer/network/network_ports.h"
#include "printer/network/page_maker.h"
#include "printer/network/printer_reasons.h"
#include "printer/network/queue_document.h"
#include "printer/network/staggered_connect.h"
#include "printer/progress_wait.h"

namespace kestravo {

namespace {

using std::chrono::milliseconds;

// How long, in seconds, the server keeps the queue's events for this
// program when it is not told to stop earlier (a program killed mid-job).
constexpr int kSubscriptionLease = 86400;

// The most of the job handed to the library in one call.
constexpr std::size_t kSendPiece = 65536;

// A queue name as the CUPS server takes one: 1 to 127 bytes, none of them
// a control character below the blank, the blank, DEL, '/', '\\', '?', '\'',
// '"' or '#' ('@' ends the name in a URI). Every other byte is its own:
// "Drücker", "semi;colon" and "dollar$HOME" are names.
bool valid_queue_name(std::string_view queue) {
  constexpr std::string_view kRefused = "/\\?'\"#@";
  return !queue.empty() && queue.size() <= 127 &&
         std::none_of(queue.begin(), queue.end(), [&](char c) {
           const auto b = static_cast<unsigned char>(c);
           return b <= ' ' || b == 127 || kRefused.find(c) != std::string_view::npos;
         });
}

// How often the library's wait for an answer asks whether to go on.
constexpr double kAnswerCheckSeconds = 0.05;

// Why a connection to the server failed before the deadline: the library
// keeps no true cause (it says "Host is down" for a refused port). The
// connection is tried once more, by the program itself, until `deadline`.
std::string connection_failure(const std::string& host, int port, const TimeSource& time,
                               Clock::time_point deadline) {
  constexpr std::string_view kNotRunning = "the print server is not running";
  if (host.starts_with('/')) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (host.size() >= sizeof address.sun_path) return "the socket path is too long";
    std::copy(host.begin(), host.end(), address.sun_path);
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::strerror(errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return "the connection failed";
    }
    const int error = errno;
    if (error == ENOENT)
      return std::string(kNotRunning) + " (there is no " + printable_for_report(host) + ")";
    if (error == ECONNREFUSED) return std::string(kNotRunning) + " (connection refused)";
    return std::strerror(error);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0)
    return "the server's name cannot be looked up: " + std::string(::gai_strerror(status));
  const Addresses addresses(found);
  const ConnectOutcome outcome = connect_staggered(addresses.get(), time, deadline);
  if (outcome.socket) return "the connection failed";
  if (outcome.timed_out) return {};
  if (outcome.error == ECONNREFUSED) return std::string(kNotRunning) + " (connection refused)";
  return std::strerror(outcome.error);
}

class CupsPort final : public Port {
 public:
  CupsPort(std::string_view target, const PortSettings& settings)
      : target_(target),
        deadline_(settings.deadline),
        keys_fd_(settings.keys_fd),
        time_(*settings.time) {}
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
    kSent,      // every byte of its document sent, the server's answer missing
    kSubmitted  // its whole document is on the server
  };
  // How a job the server no longer knows ended, by its events.
  enum class EventEnd { kUnknown, kCompleted, kCancelled, kAborted };

  std::optional<ErrorCode> connect();
  void disconnect() { http_.reset(); }
  // The library's waits: for an answer, until one deadline from now in all
  // (the library's own wait for a request's "100 Continue" included); while
  // the job streams, until it makes no progress for the deadline.
  void wait_for_answer();
  void wait_for_progress();
  static int answer_wait(http_t* /*http*/, void* port) {
    const auto* self = static_cast<const CupsPort*>(port);
    return self->time_.now() < self->answer_deadline_ ? 1 : 0;
  }
  // A request on this connection, answered within the deadline.
  ipp_t* ask(ipp_t* request, const char* resource) {
    wait_for_answer();
    return cups_api().cupsDoRequest(http_.get(), request, resource);
  }
  ipp_status_t cancel(int id) {
    wait_for_answer();
    return cups_api().cupsCancelJob2(http_.get(), queue_.c_str(), id, 0);
  }
  // A fault of the server itself: not answering, gone, or refusing.
  ErrorCode server_fault(const std::string& doing);
  std::string printer_uri() const;
  std::optional<ErrorCode> create_job();
  // Asks the server to keep the job's end as an event (ippget), which it
  // keeps even when it keeps no job history.
  std::optional<ErrorCode> subscribe();
  EventEnd ended_by_events();
  // Ends the subscription (it also lapses by itself after its lease).
  void unsubscribe();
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
  // Cancels jobs of this run whose Create-Job was sent and never answered.
  void cancel_unanswered_jobs();
  std::optional<ErrorCode> follow();
  // Records that the job ended on the server unprinted ("cancelled", ...).
  ErrorCode ended_unprinted(const std::string& how);
  // The line after ESC for a job left on the server.
  std::string left_job_line();
  std::string job_name(int id) const {
    return printable_for_report(queue_) + "-" + std::to_string(id);
  }
  std::string server_name() const;
  std::string deadline_text() const { return std::to_string(deadline_.count()) + " ms"; }
  void note_ended(const std::string& text) {
    if (!ended_jobs_.empty()) ended_jobs_ += ", ";
    ended_jobs_ += text;
  }

  std::string target_;
  milliseconds deadline_;
  int keys_fd_;
  // Reads the deadlines; the waits are the library's and the kernel's, so it
  // is the real clock wherever they run.
  TimeSource& time_;
  std::string queue_;  // the destination, once open() has found it
  std::string host_;   // the server named in the target, or empty for the library's own
  int port_number_ = 0;
  bool open_ = false;
  Http http_;
  Clock::time_point answer_deadline_;
  // The whole job: the server gets it as one document at the end, so that
  // nothing of a job left part-way (ESC, a signal, kill -9) is ever printed.
  std::string job_;
  bool have_job_ = false;
  std::optional<QueueDocument> chosen_;         // by the printer value's ?document=
  std::optional<QueueDocument> document_kind_;  // what this queue gets, once known
  std::string page_;  // the page made from job_, for a queue that gets one
  Stage stage_ = Stage::kNone;
  int job_id_ = 0;
  int subscription_id_ = 0;         // the queue's event subscription, 0 for none
  bool unanswered_create_ = false;  // a Create-Job of this run went unanswered
  std::string ended_jobs_;          // jobs of this flag cancelled or aborted on the server
  bool ended_on_server_ = false;    // the last fault: the job ended there unprinted
  bool unreachable_ = false;        // the last fault: the server did not answer, or was gone
  std::string problem_;
  std::string success_;
};

// The name every job of this run carries, so that a job whose Create-Job
// was never answered can be found again and cancelled.
std::string run_job_name() {
  static const std::string name = "kestravo flag " + std::to_string(::getpid()) + "." +
                                  std::to_string(Clock::now().time_since_epoch().count() % 1000000);
  return name;
}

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
  host_.clear();
  port_number_ = cups_api().ippPort();
  if (const std::size_t at = target.find('@'); at != std::string_view::npos) {
    // The socket target's forms: HOST, HOST:PORT, [V6], [V6]:PORT, or a
    // bare IPv6 address.
    const std::optional<SocketTarget> server =
        parse_host_port(target.substr(at + 1), std::to_string(port_number_));
    target = target.substr(0, at);
    if (!server) {
      problem_ = "cups: '" + printable_for_report(target_) + "' is not QUEUE@HOST[:PORT]";
      return ErrorCode::kDeviceUnavailable;
    }
    host_ = server->host;
    port_number_ = std::stoi(server->port);
  }
  if (!target.empty() && !valid_queue_name(target)) {
    problem_ = "cups: '" + printable_for_report(target) + "' is not a valid queue name";
    return ErrorCode::kDeviceUnavailable;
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
  cups_api().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1,
                           nullptr, wanted);
  const Ipp response(ask(request, "/"));
  ipp_attribute_t* name =
      response ? cups_api().ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME)
               : nullptr;
  if (cups_api().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ||
      (ipp_succeeded(cups_api().cupsLastError()) && name == nullptr)) {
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
  const Clock::time_point deadline = time_.now() + deadline_;
  http_.reset(cups_api().httpConnect2(host.c_str(), port_number_, nullptr, AF_UNSPEC,
                                      cups_api().cupsEncryption(), 1, deadline_ms, nullptr));
  if (!http_) {
    // A deadline is claimed only when it passed.
    const std::string why = time_.now() >= deadline
                                ? std::string()
                                : connection_failure(host, port_number_, time_, deadline);
    problem_ = why.empty() ? "cups: no connection to the server " + server_name() + " within " +
                                 deadline_text()
                           : "cups: no connection to the server " + server_name() + ": " + why;
    unreachable_ = true;
    return ErrorCode::kDeviceTimeout;
  }
  return std::nullopt;
}

void CupsPort::wait_for_answer() {
  answer_deadline_ = time_.now() + deadline_;
  cups_api().httpSetTimeout(http_.get(), kAnswerCheckSeconds, &CupsPort::answer_wait, this);
}

void CupsPort::wait_for_progress() {
  cups_api().httpSetTimeout(http_.get(), static_cast<double>(deadline_.count()) / 1000.0, give_up,
                            nullptr);
}

ErrorCode CupsPort::server_fault(const std::string& doing) {
  const ipp_status_t status = cups_api().cupsLastError();
  const std::string said = printable_for_report(cups_api().cupsLastErrorString());
  const int http_error = http_ ? cups_api().httpError(http_.get()) : 0;
  disconnect();
  unreachable_ = http_error != 0;
  switch (status) {
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
      problem_ = "cups: the server " + server_name() + " asks for a password (" + doing + " on " +
                 printable_for_report(queue_) +
                 "), and this program asks for none: print with a Kerberos ticket (kinit) where "
                 "the server takes one, or to a queue that needs no password";
      return ErrorCode::kDeviceUnavailable;
    case IPP_STATUS_ERROR_NOT_FOUND:
    case IPP_STATUS_ERROR_NOT_POSSIBLE:
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED:
      problem_ = "cups: " + doing + " on " + printable_for_report(queue_) + ": " + said;
      return ErrorCode::kDeviceUnavailable;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
      problem_ = "cups: the queue " + printable_for_report(queue_) + " accepts no jobs: " + said;
      return ErrorCode::kDeviceTimeout;
    default:
      if (http_error == ETIMEDOUT) {
        problem_ = "cups: no answer from the server " + server_name() + " within " +
                   deadline_text() + " (" + doing + ")";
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
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                          run_job_name().c_str());
  const Ipp response(ask(request, "/printers/"));
  ipp_attribute_t* id_attribute =
      response ? cups_api().ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER) : nullptr;
  const int id = id_attribute ? cups_api().ippGetInteger(id_attribute, 0) : 0;
  if (!ipp_succeeded(cups_api().cupsLastError()) || id <= 0) {
    // No answer: the server may have made the job all the same.
    if (!response && http_ && cups_api().httpError(http_.get()) != 0) unanswered_create_ = true;
    return server_fault("creating the job");
  }
  job_id_ = id;
  stage_ = Stage::kCreated;
  // One subscription serves every job of this run on the queue.
  return subscription_id_ > 0 ? std::nullopt : subscribe();
}

std::optional<ErrorCode> CupsPort::subscribe() {
  // On the queue, not on the job: a server without job history drops a
  // job's own subscription with the job. Its events name their job.
  ipp_t* request = cups_api().ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                          printer_uri().c_str());
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                          cups_api().cupsUser());
  cups_api().ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method",
                          nullptr, "ippget");
  cups_api().ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr,
                          "job-completed");
  cups_api().ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                           kSubscriptionLease);
  const Ipp response(ask(request, "/"));
  if (!response && http_ && cups_api().httpError(http_.get()) != 0) {
    return server_fault("creating the job");
  }
  // A server that keeps no events: the job is followed by its state alone.
  ipp_attribute_t* id =
      response
          ? cups_api().ippFindAttribute(response.get(), "notify-subscription-id", IPP_TAG_INTEGER)
          : nullptr;
  if (ipp_succeeded(cups_api().cupsLastError()) && id != nullptr) {
    subscription_id_ = cups_api().ippGetInteger(id, 0);
  }
  return std::nullopt;
}

void CupsPort::unsubscribe() {
  if (subscription_id_ <= 0 || !http_) return;
  ipp_t* request = cups_api().ippNewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                          printer_uri().c_str());
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                          cups_api().cupsUser());
  cups_api().ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                           subscription_id_);
  const Ipp response(ask(request, "/"));
  subscription_id_ = 0;
}

CupsPort::EventEnd CupsPort::ended_by_events() {
  if (subscription_id_ <= 0) return EventEnd::kUnknown;
  ipp_t* request = cups_api().ippNewRequest(IPP_OP_GET_NOTIFICATIONS);
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                          printer_uri().c_str());
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                          cups_api().cupsUser());
  cups_api().ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                           subscription_id_);
  const Ipp response(ask(request, "/"));
  if (!response || !ipp_succeeded(cups_api().cupsLastError())) return EventEnd::kUnknown;
  // Each event is a group of its own: the job's, with the state it ended in.
  EventEnd end = EventEnd::kUnknown;
  bool completed_event = false;
  int job = 0;
  int state = 0;
  const auto take_group = [&] {
    if (completed_event && job == job_id_) {
      if (state == IPP_JSTATE_COMPLETED) end = EventEnd::kCompleted;
      if (state == IPP_JSTATE_CANCELED) end = EventEnd::kCancelled;
      if (state == IPP_JSTATE_ABORTED) end = EventEnd::kAborted;
    }
    completed_event = false;
    job = 0;
    state = 0;
  };
  for (ipp_attribute_t* attribute = cups_api().ippFirstAttribute(response.get());
       attribute != nullptr; attribute = cups_api().ippNextAttribute(response.get())) {
    const char* name = cups_api().ippGetName(attribute);
    if (name == nullptr) {
      take_group();  // a separator between groups
      continue;
    }
    if (cups_api().ippGetGroupTag(attribute) != IPP_TAG_EVENT_NOTIFICATION) continue;
    const std::string_view field = name;
    if (field == "notify-subscribed-event") {
      const char* event = cups_api().ippGetString(attribute, 0, nullptr);
      if (job != 0 || completed_event || state != 0) take_group();
      completed_event = event != nullptr && std::string_view(event) == "job-completed";
    } else if (field == "notify-job-id") {
      job = cups_api().ippGetInteger(attribute, 0);
    } else if (field == "job-state") {
      state = cups_api().ippGetInteger(attribute, 0);
    }
  }
  take_group();
  return end;
}

std::optional<ErrorCode> CupsPort::send_document() {
  // The document is the job's last: the server starts it once every byte is
  // there, and drops a document whose sending was cut off.
  wait_for_progress();
  const bool page = document_kind_ == QueueDocument::kPage;
  const std::string& body = page ? page_ : job_;
  if (cups_api().cupsStartDocument(http_.get(), queue_.c_str(), job_id_, "flag",
                                   page ? CUPS_FORMAT_PDF : CUPS_FORMAT_RAW,
                                   1) != HTTP_STATUS_CONTINUE) {
    return server_fault("sending the job");
  }
  for (std::size_t at = 0; at < body.size(); at += kSendPiece) {
    const std::size_t piece = std::min(kSendPiece, body.size() - at);
    if (cups_api().cupsWriteRequestData(http_.get(), body.data() + at, piece) !=
        HTTP_STATUS_CONTINUE) {
      return server_fault("sending the job");
    }
  }
  // Every byte went; only the answer may be missing now. The library keeps
  // the last status when the answer never came: the connection's own error
  // tells.
  stage_ = Stage::kSent;
  wait_for_answer();
  if (!ipp_succeeded(cups_api().cupsFinishDocument(http_.get(), queue_.c_str())) ||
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
    cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name",
                            nullptr, cups_api().cupsUser());
    const char* wanted[] = {"job-state", "job-state-reasons", "number-of-documents"};
    cups_api().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3,
                             nullptr, wanted);
    const Ipp response(ask(request, "/"));
    if (!response || !ipp_succeeded(cups_api().cupsLastError())) return std::nullopt;
    if (ipp_attribute_t* state =
            cups_api().ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM)) {
      seen.job_state = cups_api().ippGetInteger(state, 0);
    }
    seen.job_reasons = keywords(response.get(), "job-state-reasons");
    if (ipp_attribute_t* documents =
            cups_api().ippFindAttribute(response.get(), "number-of-documents", IPP_TAG_INTEGER)) {
      seen.documents = cups_api().ippGetInteger(documents, 0);
    }
  }
  ipp_t* request = cups_api().ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  const char* wanted[] = {"printer-state", "printer-state-reasons", "printer-state-message",
                          "printer-is-accepting-jobs"};
  cups_api().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4,
                           nullptr, wanted);
  const Ipp response(ask(request, "/"));
  if (!response || !ipp_succeeded(cups_api().cupsLastError())) return std::nullopt;
  read_printer_state(response.get(), &seen);
  return seen;
}

// Whether a job that is still there lacks its document: the server waits for
// it (job-incoming), or a job that has not started holds none (a server
// restarted during the upload brings the job back held, with no document
// and no job-incoming).
bool lacks_document(const JobLook& seen) {
  if (has_keyword(seen.job_reasons, "job-incoming")) return true;
  return seen.documents == 0 &&
         (seen.job_state == IPP_JSTATE_PENDING || seen.job_state == IPP_JSTATE_HELD);
}

std::optional<ErrorCode> CupsPort::settle_cut_off_job() {
  const std::optional<JobLook> seen = look();
  const bool lost = !seen && cups_api().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
  if (!seen && !lost) return server_fault("asking for job " + job_name(job_id_));
  if (!lost && seen->job_state == IPP_JSTATE_COMPLETED) {
    stage_ = Stage::kSubmitted;
    return std::nullopt;
  }
  const bool gone = lost || seen->job_state >= IPP_JSTATE_CANCELED;
  if (!gone && !lacks_document(*seen)) {
    stage_ = Stage::kSubmitted;  // the whole document had arrived
    return std::nullopt;
  }
  if (lost && stage_ == Stage::kSent) {
    // Every byte went: the job may have printed and been forgotten.
    stage_ = Stage::kSubmitted;
    return std::nullopt;
  }
  // Kept in the server's history, so that its fate can be looked up.
  if (!gone && !ipp_succeeded(cancel(job_id_))) {
    return server_fault("cancelling the cut-off job " + job_name(job_id_));
  }
  // The server may give a new job the number of one it dropped.
  note_ended(lost ? "an earlier job " + job_name(job_id_) + " was cut off and dropped by the server"
                  : job_name(job_id_) + " was cut off and " +
                        (gone ? "ended on the server" : "cancelled"));
  stage_ = Stage::kNone;
  job_id_ = 0;
  return std::nullopt;
}

void CupsPort::cancel_unanswered_jobs() {
  if (!unanswered_create_ || !http_) return;
  ipp_t* request = cups_api().ippNewRequest(IPP_OP_GET_JOBS);
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                          printer_uri().c_str());
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                          cups_api().cupsUser());
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                          "not-completed");
  const char* wanted[] = {"job-id", "job-name"};
  cups_api().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2,
                           nullptr, wanted);
  const Ipp response(ask(request, "/"));
  if (!response || !ipp_succeeded(cups_api().cupsLastError())) return;
  std::vector<int> orphans;
  int id = 0;
  bool ours = false;
  const auto take = [&] {
    if (ours && id > 0 && id != job_id_) orphans.push_back(id);
    id = 0;
    ours = false;
  };
  for (ipp_attribute_t* attribute = cups_api().ippFirstAttribute(response.get());
       attribute != nullptr; attribute = cups_api().ippNextAttribute(response.get())) {
    const char* name = cups_api().ippGetName(attribute);
    if (name == nullptr) {
      take();
    } else if (std::string_view(name) == "job-id") {
      id = cups_api().ippGetInteger(attribute, 0);
    } else if (std::string_view(name) == "job-name") {
      const char* value = cups_api().ippGetString(attribute, 0, nullptr);
      ours = value != nullptr && run_job_name() == value;
    }
  }
  take();
  for (const int orphan : orphans) {
    if (ipp_succeeded(cancel(orphan))) {
      note_ended("an unanswered job " + job_name(orphan) + " was cancelled");
    }
  }
  unanswered_create_ = false;
}

ErrorCode CupsPort::ended_unprinted(const std::string& how) {
  const std::string name = job_name(job_id_);
  note_ended(name + " was " + how);
  problem_ = "cups: job " + name + " was " + how + " on the server; the flag was not printed";
  ended_on_server_ = true;
  stage_ = Stage::kNone;
  job_id_ = 0;
  return ErrorCode::kDeviceUnavailable;
}

std::optional<ErrorCode> CupsPort::follow() {
  // Printing, or any change in what the server says, is progress; a job
  // that shows none for the deadline is not ready.
  JobWatch watch(time_, deadline_, keys_fd_);
  for (;;) {
    std::optional<JobLook> seen = look();
    if (!seen && connection_broke(http_)) {
      // The server may have let this connection go (an idle one) while it
      // is still there, or be gone. A look changes nothing, so it is asked
      // again, once, on a new connection: a server that is gone refuses it,
      // and one whose answers are held gives no answer within the deadline.
      disconnect();
      if (connect()) {
        problem_ = "cups: the server " + server_name() + " went away (following job " +
                   job_name(job_id_) + ")";
        unreachable_ = true;
        return ErrorCode::kDeviceTimeout;
      }
      seen = look();
    }
    const std::string name = job_name(job_id_);
    if (!seen && cups_api().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
      // The server no longer knows the job, which it had whole: one that
      // keeps no history forgets a job once it ends. Its events tell how.
      switch (ended_by_events()) {
        case EventEnd::kCompleted:
          return std::nullopt;
        case EventEnd::kCancelled:
          return ended_unprinted("cancelled");
        case EventEnd::kAborted:
          return ended_unprinted("aborted");
        case EventEnd::kUnknown:
          break;
      }
      // Sending it again might print it twice.
      success_ = "job " + name +
                 " was taken whole and is no longer known to the server, which did not say how "
                 "it ended: whether it printed cannot be known, and it is not sent again";
      return std::nullopt;
    }
    if (!seen) return server_fault("following job " + name);
    if (seen->job_state == IPP_JSTATE_COMPLETED) return std::nullopt;
    if (seen->job_state == IPP_JSTATE_CANCELED) return ended_unprinted("cancelled");
    if (seen->job_state == IPP_JSTATE_ABORTED) return ended_unprinted("aborted");
    if (lacks_document(*seen)) {
      // The server still waits for the document, or has none: it did not
      // arrive whole. The retry cancels this job and submits a new one.
      stage_ = Stage::kCreated;
      problem_ = "cups: job " + name + " did not reach the server whole";
      return ErrorCode::kDeviceTimeout;
    }
    // Pending or processing: waiting is right unless the printer or the
    // queue cannot go on, or the job is held.
    if (const std::string why = watch.why_waiting(*seen); !why.empty()) {
      problem_ = "cups: job " + name + " waits in the queue: " + printable_for_report(why);
      if (!seen->printer_message.empty()) {
        problem_ += ": \"" + printable_for_report(seen->printer_message) + "\"";
      }
      problem_ += "; it stays queued and prints when the printer can go on (cancel " + name +
                  " removes it)";
      return ErrorCode::kDeviceTimeout;
    }
    // A key ends the wait (ESC, Ctrl+C, any): the error trap takes it.
    if (watch.key_before_next_look()) {
      problem_ = "cups: job " + name + " is " + state_name(seen->job_state) +
                 "; the wait for it was stopped by a key; it stays queued (cancel " + name +
                 " removes it)";
      return ErrorCode::kDeviceTimeout;
    }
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
  unreachable_ = false;
  success_.clear();
  if (const std::optional<ErrorCode> fault = connect()) return fault;
  cancel_unanswered_jobs();
  if ((stage_ == Stage::kCreated || stage_ == Stage::kSent) && job_id_ > 0) {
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

  if (success_.empty()) success_ = "printed as " + job_name(job_id_);
  if (!ended_jobs_.empty()) success_ += " (" + ended_jobs_ + ")";
  problem_.clear();
  unsubscribe();
  disconnect();
  job_.clear();
  have_job_ = false;
  stage_ = Stage::kNone;
  job_id_ = 0;
  ended_jobs_.clear();
  open_ = false;
  return std::nullopt;
}

std::string CupsPort::left_job_line() {
  // The job's state as it is now, within one deadline: cancelled from
  // outside, its queue deleted, or printed while the program waited.
  const std::string name = job_name(job_id_);
  // A server that did not answer the last time is not asked again.
  if (unreachable_) return "job " + name + " stays queued (cancel " + name + " removes it)";
  const std::optional<JobLook> seen = connect() ? std::nullopt : look();
  const bool lost = !seen && http_ && cups_api().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
  EventEnd end = EventEnd::kUnknown;
  if (lost) end = ended_by_events();
  if ((seen && seen->job_state == IPP_JSTATE_COMPLETED) || end == EventEnd::kCompleted) {
    return "job " + name + " has printed";
  }
  if ((seen && seen->job_state == IPP_JSTATE_CANCELED) || end == EventEnd::kCancelled) {
    return "job " + name + " was cancelled on the server; the flag was not printed";
  }
  if ((seen && seen->job_state == IPP_JSTATE_ABORTED) || end == EventEnd::kAborted) {
    return "job " + name + " was aborted on the server; the flag was not printed";
  }
  if (lost) {
    return "the server no longer knows job " + name +
           " (its queue removed, or the job ended unseen): whether it printed cannot be known";
  }
  if (!seen) {
    return "job " + name +
           " was left on the server, which did not answer: it prints if the "
           "server goes on with it (cancel " +
           name + " removes it)";
  }
  return "job " + name + " stays queued (cancel " + name + " removes it)";
}

std::optional<ErrorCode> CupsPort::choose_document() {
  QueueAnswer answer;
  if (chosen_ != QueueDocument::kRaw) wait_for_answer();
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

void CupsPort::close() {
  if (!open_) return;
  if (have_job_) {
    const auto add = [&](const std::string& text) {
      problem_ = problem_.empty() ? "cups: " + text : problem_ + "; " + text;
    };
    if (stage_ == Stage::kSubmitted) {
      if (problem_.find("stays queued") != std::string::npos) {
        // The line of the last fault said the job stays; say so only if
        // it still does.
        const std::string now = left_job_line();
        if (now.find("stays queued") == std::string::npos) {
          problem_ = problem_.substr(0, problem_.find("; it stays queued"));
          add(now);
        }
      } else {
        add(left_job_line());
      }
    } else if (stage_ == Stage::kSent) {
      // Every byte went and the answer did not come: the server may have
      // the whole job, and prints it if it has. It is not cancelled: it
      // may be complete.
      const std::string name = job_name(job_id_);
      add("every byte of job " + name +
          " was sent, but the server did not confirm it: if it has "
          "the whole job it prints it (cancel " +
          name + " removes it)");
    } else if (!(stage_ == Stage::kNone && ended_on_server_)) {
      // A job created but not known to have its whole document: cancelled,
      // so that the server never prints a part of it. Within one deadline;
      // if the server does not answer, it gives up the job without its
      // document itself.
      std::string left = "the job was not submitted: it was left before its end";
      if (stage_ == Stage::kCreated && job_id_ > 0) {
        const bool cancelled = !connect() && ipp_succeeded(cancel(job_id_));
        if (!cancelled) {
          left += "; job " + job_name(job_id_) +
                  " could not be cancelled: the server drops it without its document";
        }
      }
      add(left);
    }
  }
  if (unanswered_create_ && have_job_) {
    // A Create-Job of this run that was never answered may have made a job.
    const std::size_t noted = ended_jobs_.size();
    if (!unreachable_ && !connect()) cancel_unanswered_jobs();
    if (ended_jobs_.size() > noted) {
      problem_ += "; " + ended_jobs_.substr(noted == 0 ? 0 : noted + 2);
    }
    if (unanswered_create_) {
      problem_ +=
          "; a job may have been created without an answer from the server, and could "
          "not be cancelled: the server drops it without its document";
    }
  }
  if (!unreachable_) unsubscribe();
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
