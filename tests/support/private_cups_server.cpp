/*
 * Sets up and drives a private cupsd in a temporary folder on a free loopback port, which needs
 * root. start() lays out the folders, a capture backend and two configuration files, launches the
 * server and makes the queue testq; the other calls rely on that having succeeded. The backend
 * script writes each job it takes to out/, where printed() and wait_printed() find it, while
 * questions about jobs and queues go to the server over IPP. Tests steer the script through two
 * more files in out/, mode.once and go.
 */
#include "support/private_cups_server.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/child_process.h"
#include "support/folder_wait.h"
#include "support/server_setup.h"

extern char** environ;

namespace kestravo::test_support {

namespace {

bool run(const std::vector<std::string>& args) {
  return run_command(args).status == 0;
}

bool listening(int port) {
  return loopback_listening(port);
}

// The backend: it names itself when run without arguments, as cupsd asks.
constexpr const char* kBackend = R"(#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct capture "Unknown" "Capture"'; exit 0; fi
out=@OUT@
mode=take
if [ -e "$out/mode.once" ]; then mode=$(cat "$out/mode.once"); rm -f "$out/mode.once"; fi
case "$mode" in
  media-empty) echo 'STATE: +media-empty' >&2; echo 'ERROR: Out of paper' >&2
               while [ ! -e "$out/go" ]; do sleep 0.05; done
               echo 'STATE: -media-empty' >&2 ;;
  stop) echo 'ERROR: Printer on fire' >&2; exit 4 ;;
  slow) sleep 3 ;;
  fail) exit 1 ;;
esac
if [ -n "$6" ]; then cat "$6"; else cat; fi > "$out/job.$1.part" && mv "$out/job.$1.part" "$out/job.$1"
)";

// A PostScript printer's driver: letter and A4, letter the default.
constexpr const char* kPostScriptPpd = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TESTPS.PPD"
*Manufacturer: "Test"
*Product: "(Test PostScript)"
*ModelName: "Test PostScript Printer"
*ShortNickName: "Test PostScript Printer"
*NickName: "Test PostScript Printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: True
*DefaultColorSpace: RGB
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: Letter
*PageSize Letter/US Letter: "<</PageSize[612 792]/ImagingBBox null>>setpagedevice"
*PageSize A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: Letter
*PageRegion Letter/US Letter: "<</PageSize[612 792]/ImagingBBox null>>setpagedevice"
*PageRegion A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: Letter
*ImageableArea Letter/US Letter: "0 0 612 792"
*ImageableArea A4/A4: "0 0 595 842"
*DefaultPaperDimension: Letter
*PaperDimension Letter/US Letter: "612 792"
*PaperDimension A4/A4: "595 842"
*DefaultFont: Courier
*Font Courier: Standard "(002.004S)" Standard ROM
)PPD";

// The job's attributes as the server gives them; nullptr when it does not
// answer or knows no such job.
ipp_t* job_attributes(int port, int id) {
  // The caller owns the response and must free it with ippDelete. The connection attempt gives up
  // after 5000 ms.
  http_t* http =
      httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return nullptr;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  // cupsDoRequest frees the request, whether or not it succeeds, so only the response is left to
  // delete.
  ipp_t* response = cupsDoRequest(http, request, "/");
  // IPP status codes up to this one mean success. A higher one, such as not-found for an unknown
  // job, still comes with a response, which is freed here so that callers see only nullptr.
  if (response != nullptr && cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    ippDelete(response);
    response = nullptr;
  }
  httpClose(http);
  return response;
}

}  // namespace

PrivateCupsServer::~PrivateCupsServer() {
  end();
}

void PrivateCupsServer::end() {
  // A stopped process handles no catchable signal until it is continued, so a paused server is
  // resumed before it is ended.
  if (pid_ > 0 && paused_) resume();
  end_process(&pid_);
}

// Returns false with the reason in *why at the first step that fails one of its checks. Nothing is
// undone here; a server process already started is left to end().
bool PrivateCupsServer::start(std::string* why) {
  if (::geteuid() != 0) return fail(why, "not running as root");
  for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/lpadmin", "/usr/sbin/cupsdisable"}) {
    if (::access(tool, X_OK) != 0) return fail(why, std::string(tool) + " is not installed");
  }
  const group* lp_group = ::getgrnam("lp");
  if (lp_group == nullptr) return fail(why, "no group lp");
  folder_.emplace("kestravo-cups");
  if (!folder_->ok()) return fail(why, "no temporary folder");
  root_ = folder_->path();
  // Chosen before the configuration is written, because the Listen line below names it.
  port_ = free_loopback_port();
  if (port_ == 0) return fail(why, "no free loopback port");

  // The folders cupsd checks the owners and modes of; the backend runs as
  // the user lp and works in out/.
  struct Folder {
    const char* name;
    mode_t mode;
    bool group_lp;
  } const kFolders[] = {{"", 0755, true},      {"spool", 0710, true}, {"tmp", 0777, false},
                        {"cache", 0770, true}, {"state", 0755, true}, {"log", 0755, false},
                        {"out", 0777, false},  {"bin", 0755, false},  {"bin/backend", 0755, false},
                        {"ppd", 0755, true}};
  // Parents stand before their children in the table, as bin does before bin/backend. The empty
  // name is the root folder itself, which already exists and gets only its mode and owner.
  for (const auto& f : kFolders) {
    const std::string path = root_ + "/" + f.name;
    // mkdir's mode is cut by the umask: under 022, 0777 would become 0755 and the backend's user
    // could not write to out/. The chmod that follows sets the full mode.
    if (*f.name != '\0' && ::mkdir(path.c_str(), f.mode) != 0) return fail(why, "mkdir " + path);
    ::chmod(path.c_str(), f.mode);
    if (f.group_lp && ::chown(path.c_str(), 0, lp_group->gr_gid) != 0) {
      return fail(why, "chown " + path);
    }
  }
  // ServerBin points at this bin/, so cupsd looks for its helper programs here. The links bring in
  // the installed ones, while bin/backend holds just ipp and the capture script.
  std::filesystem::create_symlink("/usr/lib/cups/daemon", root_ + "/bin/daemon");
  std::filesystem::create_symlink("/usr/lib/cups/notifier", root_ + "/bin/notifier");
  std::filesystem::create_symlink("/usr/lib/cups/filter", root_ + "/bin/filter");
  std::filesystem::create_symlink("/usr/lib/cups/backend/ipp", root_ + "/bin/backend/ipp");
  std::string backend = kBackend;
  // The script names the folder once, in its out= line, and uses $out from there on, so one
  // replacement is enough.
  backend.replace(backend.find("@OUT@"), 5, root_ + "/out");
  // CUPS runs a backend as root when others have no permissions on it. The 0755 set below makes it
  // run as the unprivileged user instead, which is why out/ is open to all.
  write_text(root_ + "/bin/backend/capture", backend);
  ::chmod((root_ + "/bin/backend/capture").c_str(), 0755);
  // The timeout is the constant that job_state_once_given_up() waits for, so the two must stay the
  // same. Without job_history the server forgets a job once it has finished. With password only
  // Create-Job and Print-Job ask for a user; the Limit All section leaves the other operations
  // open.
  write_text(root_ + "/cupsd.conf",
             "Listen 127.0.0.1:" + std::to_string(port_) +
                 "\nLogLevel info\nServerName 127.0.0.1\nBrowsing No\nWebInterface "
                 "No\nDefaultAuthType None\n"
                 "JobRetryInterval 1\nMultipleOperationTimeout " +
                 std::to_string(kMultipleOperationTimeout) + "\nTimeout 5\nJobKillDelay 1\n" +
                 std::string(options_.job_history ? "" : "PreserveJobHistory No\n") +
                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Policy default>\n" +
                 std::string(options_.password
                                 ? "  <Limit Create-Job Print-Job>\n    AuthType Basic\n"
                                   "    Require valid-user\n    Order deny,allow\n"
                                   "  </Limit>\n"
                                 : "") +
                 "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  // Every path but DataDir lies under root_, so the spool, state and logs stay apart from those of
  // a system cupsd.
  write_text(root_ + "/cups-files.conf",
             "ServerRoot " + root_ + "\nServerBin " + root_ + "/bin\nRequestRoot " + root_ +
                 "/spool\nTempDir " + root_ + "/tmp\nCacheDir " + root_ + "/cache\nStateDir " +
                 root_ + "/state\nErrorLog " + root_ + "/log/error_log\nAccessLog " + root_ +
                 "/log/access_log\nPageLog " + root_ +
                 "/log/page_log\nDataDir /usr/share/cups\nSandboxing Relaxed\n");
  if (!launch(why)) return false;
  // lpadmin talks to the running server, so this comes after launch(). With abort-job a backend
  // that exits with 1 (mode fail) loses that job only, and the queue goes on to the next.
  if (!tool({"lpadmin", "-p", "testq", "-E", "-v", "capture:/job", "-o",
             "printer-error-policy=abort-job"})) {
    return fail(why, "lpadmin could not make the queue");
  }
  return true;
}

bool PrivateCupsServer::add_postscript_queue(const std::string& name, std::string* why) const {
  // Checked here so that a missing filter is reported at setup and not as a job that never prints.
  for (const char* filter : {"/usr/lib/cups/filter/pdftops", "/usr/lib/cups/filter/pstops"}) {
    if (::access(filter, X_OK) != 0) return fail(why, std::string(filter) + " is not installed");
  }
  // lpadmin reads the driver from this file and sends it to the server, which keeps its own copy
  // in ppd/. The queue shares the capture backend with testq; job numbers are unique across the
  // server, so their files in out/ do not clash.
  const std::string ppd = root_ + "/" + name + ".ppd";
  write_text(ppd, kPostScriptPpd);
  if (!tool({"lpadmin", "-p", name, "-E", "-v", "capture:/job", "-P", ppd})) {
    return fail(why, "lpadmin could not make the PostScript queue");
  }
  return true;
}

bool PrivateCupsServer::add_everywhere_queue(const std::string& name,
                                             const std::string& printer_uri,
                                             std::string* why) const {
  if (::access("/usr/lib/cups/backend/ipp", X_OK) != 0) return fail(why, "no ipp backend");
  // For the everywhere model the printer itself is asked what it can do, so the one at printer_uri
  // must already be answering.
  if (!tool({"lpadmin", "-p", name, "-E", "-v", printer_uri, "-m", "everywhere"})) {
    return fail(why, "lpadmin could not make the everywhere queue");
  }
  // The server names the queue's make and model only once it has read the
  // driver lpadmin made: until then the queue has none, or for a moment is
  // named a raw one ("Local Raw Printer"), as a busy machine shows.
  // It writes the driver to ppd/ and what it read of it to cache/.
  const auto has_driver = [&] {
    // An empty name also stands for a server that did not answer, which just means waiting on.
    const std::string model = make_and_model(name);
    return !model.empty() && model != "Local Raw Printer";
  };
  if (!wait_for_folders({root_ + "/ppd", root_ + "/cache"}, has_driver, std::chrono::seconds(20))) {
    return fail(why, "the everywhere queue has no driver");
  }
  return true;
}

// Empty when the server cannot be reached, does not answer, or gives no make and model for the
// queue.
std::string PrivateCupsServer::make_and_model(const std::string& queue) const {
  http_t* http =
      httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return {};
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = "ipp://localhost/printers/" + queue;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ipp_t* response = cupsDoRequest(http, request, "/");
  ipp_attribute_t* model = response != nullptr
                               ? ippFindAttribute(response, "printer-make-and-model", IPP_TAG_TEXT)
                               : nullptr;
  const char* text = model != nullptr ? ippGetString(model, 0, nullptr) : nullptr;
  // text points into the response, so it is copied before ippDelete frees it.
  std::string said = text != nullptr ? text : "";
  ippDelete(response);
  httpClose(http);
  return said;
}

bool PrivateCupsServer::launch(std::string* why) {
  // The server says in its log when it listens: the log's lines from this
  // start on, read each time the log changes.
  const std::string log = root_ + "/log/error_log";
  std::error_code error;
  // Taken before the server starts: after an earlier start the log already holds a "Listening to"
  // line. With 500 bytes there, the search begins at 500; with no log yet, at 0.
  const std::uintmax_t size = std::filesystem::file_size(log, error);
  const std::size_t from = error ? 0 : static_cast<std::size_t>(size);
  // With -f cupsd stays in the foreground, so pid_ is the server itself and signals reach it.
  pid_ = spawn_quiet(
      {"/usr/sbin/cupsd", "-f", "-c", root_ + "/cupsd.conf", "-s", root_ + "/cups-files.conf"});
  if (pid_ <= 0) return fail(why, "cupsd did not start");
  // Both are needed: the line shows that this start got as far as listening, and the port check
  // that connections are accepted.
  const auto listens = [&] {
    const std::string text = read_text(log);
    return text.size() > from && text.find("Listening to ", from) != std::string::npos &&
           listening(port_);
  };
  if (wait_for_folders({root_ + "/log"}, listens, std::chrono::seconds(20), pid_)) return true;
  return fail(why, "cupsd did not listen on " + server() + ": " + read_text(log).substr(from));
}

// SIGSTOP cannot be caught or ignored. The kernel still completes connections to the listening
// socket, so a client can connect but gets no answer until resume().
void PrivateCupsServer::pause() {
  ::kill(pid_, SIGSTOP);
  paused_ = true;
}

void PrivateCupsServer::resume() {
  ::kill(pid_, SIGCONT);
  paused_ = false;
}

// The backend reads and removes the file when it starts, so the mode holds for one job and later
// ones are taken normally. It must be written before that job reaches the backend. A word the
// script has no case for also prints normally.
void PrivateCupsServer::next_job(const std::string& mode) const {
  write_text(root_ + "/out/mode.once", mode);
}

// A media-empty job polls for this file every 0.05 s and then prints. The script does not remove
// it, so a later media-empty job finds it there and does not wait.
void PrivateCupsServer::paper_loaded() const {
  write_text(root_ + "/out/go", "");
}

bool PrivateCupsServer::tool(std::vector<std::string> argv) const {
  // The option goes right after the program's name, so argv must not be empty: cupsenable testq
  // becomes cupsenable -h, the server, testq. Without it the tool would speak to the default
  // server.
  argv.insert(argv.begin() + 1, {"-h", server()});
  return run(argv);
}

std::map<int, std::string> PrivateCupsServer::printed() const {
  std::map<int, std::string> jobs;
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/out")) {
    const std::string name = entry.path().filename().string();
    // Passes over the steering files and jobs still being written: job.12.part is skipped until
    // the script renames it to job.12.
    if (name.rfind("job.", 0) != 0 || name.ends_with(".part")) continue;
    // The number starts after the four characters of "job.", so job.12 is stored under 12.
    jobs[std::atoi(name.c_str() + 4)] = read_text(entry.path().string());
  }
  return jobs;
}

std::optional<std::string> PrivateCupsServer::wait_printed(
    int id, std::chrono::milliseconds timeout) const {
  // The backend moves the whole job into out/ in its own time.
  const std::string path = root_ + "/out/job." + std::to_string(id);
  // The final name appears by a rename within out/, so once the path exists the content is whole.
  // A job that printed nothing gives an empty string, and only a timeout gives nullopt.
  if (!wait_for_folders(
          {root_ + "/out"}, [&] { return std::filesystem::exists(path); }, timeout)) {
    return std::nullopt;
  }
  return read_text(path);
}

// The state's number, a space, then the reasons joined by commas: a completed job (9) with one
// reason gives "9 job-completed-successfully". Empty when job_attributes() got nothing.
std::string PrivateCupsServer::job_state(int id) const {
  ipp_t* response = job_attributes(port_, id);
  std::string state;
  if (response != nullptr) {
    state = std::to_string(ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0));
    ipp_attribute_t* reasons = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD);
    for (int i = 0; reasons != nullptr && i < ippGetCount(reasons); ++i) {
      state += std::string(i == 0 ? " " : ",") + ippGetString(reasons, i, nullptr);
    }
  }
  ippDelete(response);
  return state;
}

std::string PrivateCupsServer::job_state_once_given_up(int id) const {
  ipp_t* response = job_attributes(port_, id);
  if (response == nullptr) return {};
  // Seconds since the Unix epoch, by the clock of this same machine, so it can be compared with
  // system_clock below.
  const long created =
      ippGetInteger(ippFindAttribute(response, "time-at-creation", IPP_TAG_INTEGER), 0);
  ippDelete(response);
  // The server's clock counts whole seconds: the job's time is up at its
  // first check in the second after created + the timeout. The wait is for
  // that moment (the server's timer is the subject); then a printer
  // operation makes the server check its jobs at once.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::seconds(created + kMultipleOperationTimeout + 1)));
  // cupsenable changes nothing for a queue that is already running, but starts testq again if it
  // was stopped.
  if (!tool({"cupsenable", "testq"})) return {};
  return job_state(id);
}

int PrivateCupsServer::job_count() const {
  http_t* http =
      httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return -1;
  cups_job_t* jobs = nullptr;
  // Counts the jobs of all users (the 0) in every state, finished ones included as long as the
  // server keeps them, but only those on testq.
  const int count = cupsGetJobs2(http, &jobs, "testq", 0, CUPS_WHICHJOBS_ALL);
  // cupsFreeJobs does nothing for a count of zero or less, so a failed query, which gives -1,
  // needs no case of its own.
  cupsFreeJobs(count, jobs);
  httpClose(http);
  return count;
}

}  // namespace kestravo::test_support
