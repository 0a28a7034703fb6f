// The IPP printer port (ipp://HOST[:PORT]/PATH, ipps://...): a printer
// that takes IPP without a queue in front of it, through the CUPS client
// library's IPP functions. It is sent the printed picture as one page
// document, made whole before anything is sent, and the job is followed until
// the printer has printed it. What it reports and why is described in
// network_ports.h.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "base/fd_wait.h"
#include "base/report_text.h"
#include "printer/network/cups_library.h"
#include "printer/network/job_watch.h"
#include "printer/network/network_ports.h"
#include "printer/network/page_choice.h"
#include "printer/network/page_maker.h"
#include "printer/network/printer_reasons.h"
#include "printer/progress_wait.h"

namespace kestravo {

namespace {

using std::chrono::milliseconds;

// The most of the document handed to the library in one call.
constexpr std::size_t kSendPiece = 65536;
// The registered IPP port, taken for both schemes when the URI names none.
constexpr int kDefaultIppPort = 631;

// A printer that asks for a password is refused one: the library's own
// prompt would read the terminal under the program's screen.
const char* no_password(const char* /*prompt*/, http_t* /*http*/, const char* /*method*/,
                        const char* /*resource*/, void* /*data*/) {
  // With no password handed back the library gives up the request, and printer_fault() then meets
  // the authentication-cancelled status.
  return nullptr;
}

// Gathers the text values of an attribute whatever its value type, since IPP_TAG_ZERO matches
// keywords, names and MIME types alike. A missing attribute gives an empty list, so callers can't
// tell it from one without text values.
std::vector<std::string> strings(ipp_t* response, const char* name) {
  std::vector<std::string> values;
  ipp_attribute_t* attribute = cups_api().ippFindAttribute(response, name, IPP_TAG_ZERO);
  for (int i = 0; attribute != nullptr && i < cups_api().ippGetCount(attribute); ++i) {
    // A value that isn't text comes back as null, and building a std::string from null is
    // undefined.
    if (const char* value = cups_api().ippGetString(attribute, i, nullptr))
      values.emplace_back(value);
  }
  return values;
}

// The across resolutions of a resolution attribute, in dots an inch.
std::vector<int> resolutions(ipp_t* response, const char* name) {
  std::vector<int> values;
  ipp_attribute_t* attribute = cups_api().ippFindAttribute(response, name, IPP_TAG_RESOLUTION);
  for (int i = 0; attribute != nullptr && i < cups_api().ippGetCount(attribute); ++i) {
    int down = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    int across = cups_api().ippGetResolution(attribute, i, &down, &units);
    // Per-centimetre values become per-inch ones, rounded rather than cut: 118 dots a centimetre
    // is 299.72, which gives 300 and not 299.
    if (units == IPP_RES_PER_CM) across = static_cast<int>(std::lround(across * 2.54));
    values.push_back(across);
  }
  return values;
}

// The colon is let through for IPv6 addresses. Spelled-out ranges keep the test free of the
// locale, unlike isalnum().
bool valid_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':';
}

// Takes printable ASCII without the space, and refuses what would start a query or fragment or
// upset quoting. Bytes of 0x80 and up fail whether char is signed (they are negative, so below '
// ') or unsigned (they are above 0x7f).
bool valid_path_char(char c) {
  return c > ' ' && c < 0x7f && c != '?' && c != '#' && c != '"' && c != '\\';
}

// write() only gathers bytes; the exchange with the printer happens in finish(), which connects,
// asks, makes the page, creates the job, sends and follows. When finish() fails, the printout and
// how far its job got (stage_, job_id_) are kept, so a second call goes on from there instead of
// blindly sending the page twice. close() gives the printout up.
class IppPort final : public Port {
 public:
  // settings.time is dereferenced here and kept as a reference, so it must not be null and must
  // outlive the port. The URI is not checked until open().
  IppPort(std::string_view uri, const PortSettings& settings)
      : uri_(uri),
        deadline_(settings.deadline),
        keys_fd_(settings.keys_fd),
        time_(*settings.time) {}
  // May talk to the printer: close() cancels a job that was created but not fully sent, which can
  // mean connecting again and waiting up to the deadline.
  ~IppPort() override { close(); }
  IppPort(const IppPort&) = delete;
  IppPort& operator=(const IppPort&) = delete;

  std::optional<ErrorCode> open() override;
  bool is_open() const override { return open_; }
  WriteResult write(std::string_view bytes) override;
  std::optional<ErrorCode> finish() override;
  void close() override;
  std::string final_problem() const override { return problem_; }
  std::string final_success() const override { return success_; }

 private:
  // How far the current job got: kNone means no job to care for, kCreated means it has an id but
  // its document is not known to be whole, kSubmitted means the printer has it all. finish() picks
  // its next step by this, and close() decides by it whether to cancel.
  enum class Stage { kNone, kCreated, kSubmitted };

  bool parse_uri();
  std::optional<ErrorCode> connect();
  void disconnect() { http_.reset(); }
  ErrorCode printer_fault(const std::string& doing);
  std::optional<ErrorCode> ask_printer();
  std::optional<ErrorCode> make_document();
  std::optional<ErrorCode> create_job();
  std::optional<ErrorCode> send_document();
  std::optional<JobLook> look();
  std::optional<ErrorCode> settle_cut_off_job();
  std::optional<ErrorCode> follow();
  void cancel_job();
  ipp_t* request(ipp_op_t operation) const;
  std::string job_name(int id) const { return "job " + std::to_string(id); }
  std::string printer_name() const { return printable_for_report(uri_); }

  std::string uri_;
  milliseconds deadline_;
  int keys_fd_;
  TimeSource& time_;  // reads the deadlines; the waits are the kernel's
  std::string host_;
  int port_number_ = kDefaultIppPort;
  std::string resource_;
  bool encrypted_ = false;
  bool open_ = false;
  // Null while there is no connection. Faults drop it, so code that may run after one must call
  // connect() first.
  Http http_;
  // The printout, kept whole: the page is made from all of it at the end.
  std::string job_;
  bool have_job_ = false;
  // What the printer takes, asked once and then kept for the life of the port: neither close() nor
  // a finished job resets it.
  std::optional<PagePlan> plan_;
  std::string document_;         // the page, made from job_
  std::size_t document_of_ = 0;  // how many bytes of job_ it was made from
  bool have_document_ = false;
  Stage stage_ = Stage::kNone;
  int job_id_ = 0;
  // Jobs of this printout that ended without printing, joined by commas for the success text. It
  // survives close() and is cleared once a printout succeeds.
  std::string ended_jobs_;
  // Set when follow() found the job cancelled, aborted or lost, so that close() doesn't add that
  // the job was never submitted.
  bool ended_on_printer_ = false;
  std::string problem_;
  std::string success_;
};

bool IppPort::parse_uri() {
  std::string_view rest = uri_;
  if (rest.starts_with("ipps://")) {
    encrypted_ = true;
    rest.remove_prefix(7);
  } else if (rest.starts_with("ipp://")) {
    rest.remove_prefix(6);
  } else {
    return false;
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash);
  if (path.size() < 2 || !std::all_of(path.begin(), path.end(), valid_path_char)) return false;
  // HOST[:PORT] as a print server's is written (parse_host_port), with an
  // IPv6 address in brackets only, and a host name of URI characters.
  const bool bare_v6 =
      !authority.starts_with('[') && std::count(authority.begin(), authority.end(), ':') > 1;
  // More than one colon without brackets is ambiguous: in fe80::1:631 the last group could be a
  // port or part of the address. "[fe80::1]:631" is clear and goes on to parse_host_port.
  const std::optional<SocketTarget> target =
      bare_v6 ? std::nullopt : parse_host_port(authority, std::to_string(kDefaultIppPort));
  if (!target || !std::all_of(target->host.begin(), target->host.end(), valid_host_char)) {
    return false;
  }
  // std::stoi throws on text that isn't a number, so this leans on parse_host_port giving a
  // numeric port.
  port_number_ = std::stoi(target->port);
  host_ = target->host;
  resource_ = path;
  return true;
}

// Checks the URI and loads the library, but doesn't contact the printer; an unreachable one shows
// up in finish(). Calling it on an open port changes nothing.
std::optional<ErrorCode> IppPort::open() {
  if (open_) return std::nullopt;
  if (!parse_uri()) {
    problem_ =
        "ipp: '" + printer_name() + "' is not ipp://HOST[:PORT]/PATH or ipps://HOST[:PORT]/PATH";
    return ErrorCode::kDeviceUnavailable;
  }
  // This has to come before the first use of cups_api() below, and parse_uri() before it lets a
  // bad URI be reported even where CUPS isn't installed.
  if (std::string why; !load_cups_library(&why)) {
    problem_ = "ipp: the CUPS client library cannot be loaded: " + why;
    return ErrorCode::kDeviceUnavailable;
  }
  // The library keeps the password callback per thread, so finish() has to run on the thread that
  // called open() for the refusal to hold.
  cups_api().cupsSetPasswordCB2(no_password, nullptr);
  job_.clear();
  have_job_ = false;
  have_document_ = false;
  problem_.clear();
  open_ = true;
  return std::nullopt;
}

// Returns nothing on success and an error on failure, so "if (connect())" in the callers reads as
// "if it failed". An existing connection is kept without testing that it still works.
std::optional<ErrorCode> IppPort::connect() {
  if (http_) return std::nullopt;
  // The library takes an int of milliseconds. A longer deadline is capped at 2^30 ms, about 12
  // days, instead of overflowing.
  const int deadline_ms = static_cast<int>(std::min<long long>(deadline_.count(), 1 << 30));
  http_.reset(cups_api().httpConnect2(
      host_.c_str(), port_number_, nullptr, AF_UNSPEC,
      encrypted_ ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED, 1, deadline_ms, nullptr));
  if (!http_) {
    problem_ = "ipp: no connection to the printer " + printer_name() + " within " +
               std::to_string(deadline_.count()) + " ms: " + std::strerror(errno);
    return ErrorCode::kDeviceTimeout;
  }
  // This timeout covers reads and writes after connecting, and is in seconds: a deadline of 5000
  // ms goes in as 5.0.
  cups_api().httpSetTimeout(http_.get(), static_cast<double>(deadline_.count()) / 1000.0, give_up,
                            nullptr);
  return std::nullopt;
}

// Turns the library's last error into problem_ and an error code, and drops the connection. Call
// it straight after the failed request, since another library call can replace the last error.
// Refusals of the request itself give kDeviceUnavailable; a busy, silent or vanished printer gives
// kDeviceTimeout.
ErrorCode IppPort::printer_fault(const std::string& doing) {
  const ipp_status_t status = cups_api().cupsLastError();
  const std::string said = printable_for_report(cups_api().cupsLastErrorString());
  const int http_error = http_ ? cups_api().httpError(http_.get()) : 0;
  // The status, text and socket error are read above because the connection they come from is gone
  // after this. Dropping it also keeps a half-finished exchange from spoiling the next request.
  disconnect();
  switch (status) {
    case IPP_STATUS_ERROR_NOT_FOUND:
    case IPP_STATUS_ERROR_NOT_POSSIBLE:
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:  // a password asked for
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED:
    case IPP_STATUS_ERROR_BAD_REQUEST:
    case IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED:
      problem_ = "ipp: " + doing + " on " + printer_name() + ": " + said;
      return ErrorCode::kDeviceUnavailable;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
    case IPP_STATUS_ERROR_BUSY:
      problem_ = "ipp: the printer " + printer_name() + " takes no jobs now: " + said;
      return ErrorCode::kDeviceTimeout;
    default:
      // A socket error tells silence from a broken connection; zero means neither was noted, so
      // the library's own text is given.
      if (http_error == ETIMEDOUT) {
        problem_ = "ipp: no answer from the printer " + printer_name() + " within " +
                   std::to_string(deadline_.count()) + " ms (" + doing + ")";
      } else if (http_error != 0) {
        problem_ = "ipp: the printer " + printer_name() + " went away (" + doing + ")";
      } else {
        problem_ = "ipp: the printer " + printer_name() + " failed (" + doing + "): " + said;
      }
      return ErrorCode::kDeviceTimeout;
  }
}

// Starts a request with the attributes they all share. The caller owns the result: cupsDoRequest
// frees the request it is given, so those callers pass a raw pointer, while cupsSendRequest does
// not, so send_document() holds it in an Ipp.
ipp_t* IppPort::request(ipp_op_t operation) const {
  ipp_t* request = cups_api().ippNewRequest(operation);
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                          uri_.c_str());
  cups_api().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                          cups_api().cupsUser());
  return request;
}

// Needs a connection. It collects the printer's formats, media and resolutions into an offer, from
// which plan_page() chooses how the page is made. If nothing fits, plan_ stays empty and the next
// finish() asks again.
std::optional<ErrorCode> IppPort::ask_printer() {
  if (plan_) return std::nullopt;
  ipp_t* ask = request(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const char* wanted[] = {"document-format-supported",
                          "media-default",
                          "media-ready",
                          "printer-resolution-supported",
                          "pwg-raster-document-resolution-supported",
                          "pwg-raster-document-type-supported",
                          "urf-supported"};
  cups_api().ippAddStrings(ask, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                           static_cast<int>(std::size(wanted)), nullptr, wanted);
  const Ipp response(cups_api().cupsDoRequest(http_.get(), ask, resource_.c_str()));
  if (!response || !ipp_succeeded(cups_api().cupsLastError())) {
    return printer_fault("asking the printer what it takes");
  }
  PrinterOffer offer;
  offer.formats = strings(response.get(), "document-format-supported");
  const std::vector<std::string> media_default = strings(response.get(), "media-default");
  // If the printer names no default medium, the offer keeps its initial value.
  if (!media_default.empty()) offer.media_default = media_default.front();
  offer.media_ready = strings(response.get(), "media-ready");
  offer.resolutions = resolutions(response.get(), "printer-resolution-supported");
  offer.pwg_resolutions = resolutions(response.get(), "pwg-raster-document-resolution-supported");
  offer.pwg_types = strings(response.get(), "pwg-raster-document-type-supported");
  offer.urf = strings(response.get(), "urf-supported");
  std::string why;
  plan_ = plan_page(offer, &why);
  if (!plan_) {
    problem_ = "ipp: " + printer_name() + ": " + why;
    return ErrorCode::kDeviceUnavailable;
  }
  return std::nullopt;
}

// Needs plan_. A page already made is used again on a retry if job_ has not grown since. Comparing
// lengths is enough because job_ is only appended to until it is cleared, and clearing it also
// resets have_document_: a page made from 4000 bytes is remade once job_ holds 4100.
std::optional<ErrorCode> IppPort::make_document() {
  if (have_document_ && document_of_ == job_.size()) return std::nullopt;
  std::string why;
  if (!make_page(job_, *plan_, &document_, &why)) {
    problem_ = "ipp: the page for " + printer_name() + " could not be made: " + why;
    return ErrorCode::kDeviceUnavailable;
  }
  have_document_ = true;
  document_of_ = job_.size();
  return std::nullopt;
}

std::optional<ErrorCode> IppPort::create_job() {
  ipp_t* create = request(IPP_OP_CREATE_JOB);
  cups_api().ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                          "kestravo flag");
  const Ipp response(cups_api().cupsDoRequest(http_.get(), create, resource_.c_str()));
  ipp_attribute_t* id_attribute =
      response ? cups_api().ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER) : nullptr;
  // IPP job ids start at 1, so 0 can stand for a missing answer or attribute and is refused below.
  const int id = id_attribute != nullptr ? cups_api().ippGetInteger(id_attribute, 0) : 0;
  if (!ipp_succeeded(cups_api().cupsLastError()) || id <= 0) {
    return printer_fault("creating the job");
  }
  // The id and stage are recorded before any of the document is sent, so that if sending breaks
  // off, the next finish() or close() can find this job and deal with it.
  job_id_ = id;
  stage_ = Stage::kCreated;
  return std::nullopt;
}

// Sends the page to the job that create_job() made. On failure stage_ stays kCreated, because the
// printer may or may not have the whole document; the next finish() finds out through
// settle_cut_off_job().
std::optional<ErrorCode> IppPort::send_document() {
  // The job's one and last document: the printer starts it once every byte
  // is there, and drops a document whose sending was cut off. It goes
  // chunked, as cupsStartDocument sends a queue's: with a length given the
  // library's Content-Length came out short of the document (an IPP
  // printer read the rest as a bad request and kept a cut-off page).
  const Ipp send(request(IPP_OP_SEND_DOCUMENT));
  cups_api().ippAddInteger(send.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id_);
  cups_api().ippAddString(send.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format",
                          nullptr, plan_->mime.c_str());
  cups_api().ippAddBoolean(send.get(), IPP_TAG_OPERATION, "last-document", 1);
  // HTTP_STATUS_CONTINUE means the printer is ready for the document's bytes; another status is a
  // refusal or a broken connection.
  if (cups_api().cupsSendRequest(http_.get(), send.get(), resource_.c_str(),
                                 CUPS_LENGTH_VARIABLE) != HTTP_STATUS_CONTINUE) {
    return printer_fault("sending the job");
  }
  // A document of 150000 bytes goes as pieces of 65536, 65536 and 18928.
  for (std::size_t at = 0; at < document_.size(); at += kSendPiece) {
    const std::size_t piece = std::min(kSendPiece, document_.size() - at);
    if (cups_api().cupsWriteRequestData(http_.get(), document_.data() + at, piece) !=
        HTTP_STATUS_CONTINUE) {
      return printer_fault("sending the job");
    }
  }
  // This call also ends the chunked body, so the printer can't know the document is complete
  // before it. The socket error is checked as well as the IPP status.
  const Ipp response(cups_api().cupsGetResponse(http_.get(), resource_.c_str()));
  if (!response || !ipp_succeeded(cups_api().cupsLastError()) ||
      cups_api().httpError(http_.get()) != 0) {
    return printer_fault("sending the job");
  }
  stage_ = Stage::kSubmitted;
  return std::nullopt;
}

// Asks for the job and then for the printer, and joins both into one look. If either request fails
// it returns nothing and leaves the reason in the library's last error, which the callers read at
// once to tell a forgotten job from a broken connection.
std::optional<JobLook> IppPort::look() {
  JobLook seen;
  {
    ipp_t* ask = request(IPP_OP_GET_JOB_ATTRIBUTES);
    cups_api().ippAddInteger(ask, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id_);
    const char* wanted[] = {"job-state", "job-state-reasons"};
    cups_api().ippAddStrings(ask, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2,
                             nullptr, wanted);
    const Ipp response(cups_api().cupsDoRequest(http_.get(), ask, resource_.c_str()));
    if (!response || !ipp_succeeded(cups_api().cupsLastError())) return std::nullopt;
    seen.job_state = static_cast<ipp_jstate_t>(cups_api().ippGetInteger(
        cups_api().ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM), 0));
    seen.job_reasons = keywords(response.get(), "job-state-reasons");
  }
  ipp_t* ask = request(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const char* wanted[] = {"printer-state", "printer-state-reasons", "printer-state-message",
                          "printer-is-accepting-jobs"};
  cups_api().ippAddStrings(ask, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4,
                           nullptr, wanted);
  const Ipp response(cups_api().cupsDoRequest(http_.get(), ask, resource_.c_str()));
  if (!response || !ipp_succeeded(cups_api().cupsLastError())) return std::nullopt;
  read_printer_state(response.get(), &seen);
  return seen;
}

// Decides what became of a job whose sending broke off. If the printer has it whole, it counts as
// submitted and is followed; otherwise it is cancelled where still alive, and finish() makes a new
// one. This keeps a retry from printing the page twice or leaving a half-sent job behind.
std::optional<ErrorCode> IppPort::settle_cut_off_job() {
  const std::optional<JobLook> seen = look();
  const bool lost = !seen && cups_api().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
  if (!seen && !lost) return printer_fault("asking for " + job_name(job_id_));
  // The comparisons rest on the order of IPP job states: pending 3, held 4, processing 5, stopped
  // 6, cancelled 7, aborted 8, completed 9. A processing job (5) with neither reason counts as
  // whole; a pending one (3) with job-incoming is still waiting for data.
  if (!lost &&
      (seen->job_state == IPP_JSTATE_COMPLETED ||
       (seen->job_state < IPP_JSTATE_CANCELED && !has_keyword(seen->job_reasons, "job-incoming") &&
        !has_keyword(seen->job_reasons, "job-data-insufficient")))) {
    stage_ = Stage::kSubmitted;  // the whole document had arrived
    return std::nullopt;
  }
  if (!lost && seen->job_state < IPP_JSTATE_CANCELED) cancel_job();
  if (!ended_jobs_.empty()) ended_jobs_ += ", ";
  ended_jobs_ += job_name(job_id_) + " was cut off and cancelled";
  stage_ = Stage::kNone;
  job_id_ = 0;
  return std::nullopt;
}

// Returns nothing only when the printer says the job is completed. Where the job is merely
// waiting, or the wait is stopped, stage_ stays kSubmitted, so calling finish() again goes back to
// following the same job.
std::optional<ErrorCode> IppPort::follow() {
  // As the queue port follows its job: printing, or any change in what the
  // printer says, is progress; a key ends the wait.
  JobWatch watch(time_, deadline_, keys_fd_);
  for (;;) {
    std::optional<JobLook> seen = look();
    if (!seen && connection_broke(http_)) {
      // Asked again, once, on a new connection (an idle one may have been
      // let go): a printer that is gone refuses it.
      disconnect();
      // The message from connect() is replaced, since here the printer had already taken the job.
      if (connect()) {
        problem_ = "ipp: the printer " + printer_name() + " went away (" + job_name(job_id_) +
                   " was being followed)";
        return ErrorCode::kDeviceTimeout;
      }
      seen = look();
    }
    // A job the printer no longer knows (it was switched off and on) ends
    // like one cancelled: the retry sends the page again.
    const bool lost = !seen && cups_api().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
    if (!seen && !lost) return printer_fault("following " + job_name(job_id_));
    const std::string name = job_name(job_id_);
    if (!lost && seen->job_state == IPP_JSTATE_COMPLETED) return std::nullopt;
    if (lost || seen->job_state == IPP_JSTATE_CANCELED || seen->job_state == IPP_JSTATE_ABORTED) {
      const char* how = lost                                     ? "lost"
                        : seen->job_state == IPP_JSTATE_CANCELED ? "cancelled"
                                                                 : "aborted";
      if (!ended_jobs_.empty()) ended_jobs_ += ", ";
      ended_jobs_ += name + " was " + how;
      problem_ = "ipp: " + name + " was " + how + " on the printer " + printer_name() +
                 "; the flag was not printed";
      ended_on_printer_ = true;
      // Forgetting the job makes the next finish() create a new one; job_ and the finished page
      // are still there for it.
      stage_ = Stage::kNone;
      job_id_ = 0;
      return ErrorCode::kDeviceUnavailable;
    }
    if (has_keyword(seen->job_reasons, "job-incoming") ||
        has_keyword(seen->job_reasons, "job-data-insufficient")) {
      // The printer still waits for data although the sending seemed to succeed. Going back to
      // kCreated sends the next finish() through settle_cut_off_job(), and lets close() cancel the
      // job.
      stage_ = Stage::kCreated;
      problem_ = "ipp: " + name + " did not reach the printer whole";
      return ErrorCode::kDeviceTimeout;
    }
    if (const std::string why = watch.why_waiting(*seen); !why.empty()) {
      problem_ = "ipp: " + name + " waits on the printer " + printer_name() + ": " +
                 printable_for_report(why);
      if (!seen->printer_message.empty()) {
        problem_ += ": \"" + printable_for_report(seen->printer_message) + "\"";
      }
      // close() searches problem_ for "stays there" to avoid saying the same thing twice, so the
      // two texts must change together.
      problem_ += "; it stays there and prints when the printer can go on";
      return ErrorCode::kDeviceTimeout;
    }
    if (watch.key_before_next_look()) {
      // close() adds that the job stays on the printer.
      problem_ = "ipp: " + name + " is " + state_name(seen->job_state) +
                 "; the wait for it was stopped by a key";
      return ErrorCode::kDeviceTimeout;
    }
  }
}

// Takes all the bytes into memory and opens the port if needed, so a port that was closed or has
// finished a printout can be written to again. Even an empty write counts as a printout for
// finish().
WriteResult IppPort::write(std::string_view bytes) {
  if (!open_) {
    if (const std::optional<ErrorCode> fault = open()) return {0, fault};
  }
  job_.append(bytes);
  have_job_ = true;
  return {bytes.size(), std::nullopt};
}

// Each step runs only if stage_ says it is still to be done, and the steps move stage_ on, so the
// order of the tests matters. After a cut-off, settle_cut_off_job() leaves either kSubmitted,
// which skips to follow(), or kNone, which makes a new job. With nothing written it succeeds
// without contacting the printer.
std::optional<ErrorCode> IppPort::finish() {
  if (!have_job_) return std::nullopt;
  ended_on_printer_ = false;
  if (const std::optional<ErrorCode> fault = connect()) return fault;
  if (const std::optional<ErrorCode> fault = ask_printer()) return fault;
  if (stage_ == Stage::kCreated && job_id_ > 0) {
    if (const std::optional<ErrorCode> fault = settle_cut_off_job()) return fault;
  }
  if (stage_ == Stage::kNone) {
    // The page is made whole before the job exists on the printer.
    if (const std::optional<ErrorCode> fault = make_document()) return fault;
    if (const std::optional<ErrorCode> fault = create_job()) return fault;
  }
  if (stage_ == Stage::kCreated) {
    if (const std::optional<ErrorCode> fault = send_document()) return fault;
  }
  if (const std::optional<ErrorCode> fault = follow()) return fault;

  // The success text is built first because the resets below clear the job's id and the list of
  // ended jobs.
  success_ = "printed as " + job_name(job_id_);
  if (!ended_jobs_.empty()) success_ += " (" + ended_jobs_ + ")";
  // A message left by an earlier failed try must not outlast the success.
  problem_.clear();
  disconnect();
  job_.clear();
  document_.clear();
  have_document_ = false;
  have_job_ = false;
  stage_ = Stage::kNone;
  job_id_ = 0;
  ended_jobs_.clear();
  // Marks the port closed, so a later close() has nothing to do and the next write() opens it
  // again.
  open_ = false;
  return std::nullopt;
}

// Asks once and doesn't look at the answer: callers go on the same way whether or not the printer
// cancelled the job. It connects first because an earlier fault may have dropped the connection.
void IppPort::cancel_job() {
  if (connect()) return;
  ipp_t* cancel = request(IPP_OP_CANCEL_JOB);
  cups_api().ippAddInteger(cancel, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id_);
  const Ipp response(cups_api().cupsDoRequest(http_.get(), cancel, resource_.c_str()));
}

// Gives up a printout that finish() didn't complete, and adds to problem_ what became of it. A
// submitted job is left to print; one only created is cancelled; one that ended on the printer has
// been reported by follow() already. Job text and stage are cleared, so a later write() starts a
// new printout.
void IppPort::close() {
  if (!open_) return;
  if (have_job_) {
    if (stage_ == Stage::kSubmitted) {
      const std::string name = job_name(job_id_);
      if (problem_.find("stays there") == std::string::npos) {
        // With no earlier problem the text begins "ipp: job 12 stays on the printer"; otherwise
        // the same words follow the earlier message after a semicolon.
        problem_ += std::string(problem_.empty() ? "ipp: " : "; ") + name +
                    " stays on the printer " + printer_name();
      }
    } else if (!(stage_ == Stage::kNone && ended_on_printer_)) {
      if (stage_ == Stage::kCreated) cancel_job();
      const std::string left = "the job was not submitted: it was left before its end";
      problem_ = problem_.empty() ? "ipp: " + left : problem_ + "; " + left;
    }
  }
  disconnect();
  job_.clear();
  document_.clear();
  have_document_ = false;
  have_job_ = false;
  stage_ = Stage::kNone;
  job_id_ = 0;
  open_ = false;
}

}  // namespace

// Does no checking, so a malformed URI still gives a port, whose open() then fails with the
// reason.
std::unique_ptr<Port> make_ipp_port(std::string_view uri, const PortSettings& settings) {
  return std::make_unique<IppPort>(uri, settings);
}

}  // namespace kestravo
