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

#include "support/child_process.h"

extern char** environ;

namespace kestravo::test_support {

namespace {

bool fail(std::string* why, std::string text) {
  *why = std::move(text);
  return false;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

pid_t spawn(const std::vector<std::string>& args) {
  return spawn_quiet(args);
}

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

}  // namespace

PrivateCupsServer::~PrivateCupsServer() {
  end();
}

void PrivateCupsServer::end() {
  if (pid_ <= 0) return;
  if (paused_) resume();
  ::kill(pid_, SIGTERM);
  wait_for_exit(pid_);
  pid_ = -1;
}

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
                        {"out", 0777, false},  {"bin", 0755, false},  {"bin/backend", 0755, false}};
  for (const auto& f : kFolders) {
    const std::string path = root_ + "/" + f.name;
    if (*f.name != '\0' && ::mkdir(path.c_str(), f.mode) != 0) return fail(why, "mkdir " + path);
    ::chmod(path.c_str(), f.mode);
    if (f.group_lp && ::chown(path.c_str(), 0, lp_group->gr_gid) != 0) {
      return fail(why, "chown " + path);
    }
  }
  std::filesystem::create_symlink("/usr/lib/cups/daemon", root_ + "/bin/daemon");
  std::filesystem::create_symlink("/usr/lib/cups/notifier", root_ + "/bin/notifier");
  std::filesystem::create_symlink("/usr/lib/cups/filter", root_ + "/bin/filter");
  std::filesystem::create_symlink("/usr/lib/cups/backend/ipp", root_ + "/bin/backend/ipp");
  std::string backend = kBackend;
  backend.replace(backend.find("@OUT@"), 5, root_ + "/out");
  write_text(root_ + "/bin/backend/capture", backend);
  ::chmod((root_ + "/bin/backend/capture").c_str(), 0755);
  write_text(root_ + "/cupsd.conf",
             "Listen 127.0.0.1:" + std::to_string(port_) +
                 "\nServerName 127.0.0.1\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                 "JobRetryInterval 1\nMultipleOperationTimeout 2\nTimeout 5\nJobKillDelay 1\n" +
                 std::string(options_.job_history ? "" : "PreserveJobHistory No\n") +
                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Policy default>\n" +
                 std::string(options_.password ? "  <Limit Create-Job Print-Job>\n    AuthType Basic\n"
                                                 "    Require valid-user\n    Order deny,allow\n"
                                                 "  </Limit>\n"
                                               : "") +
                 "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  write_text(root_ + "/cups-files.conf",
             "ServerRoot " + root_ + "\nServerBin " + root_ + "/bin\nRequestRoot " + root_ +
                 "/spool\nTempDir " + root_ + "/tmp\nCacheDir " + root_ + "/cache\nStateDir " +
                 root_ + "/state\nErrorLog " + root_ + "/log/error_log\nAccessLog " + root_ +
                 "/log/access_log\nPageLog " + root_ +
                 "/log/page_log\nDataDir /usr/share/cups\nSandboxing Relaxed\n");
  if (!launch(why)) return false;
  if (!tool({"lpadmin", "-p", "testq", "-E", "-v", "capture:/job", "-o",
             "printer-error-policy=abort-job"})) {
    return fail(why, "lpadmin could not make the queue");
  }
  return true;
}

bool PrivateCupsServer::add_postscript_queue(const std::string& name, std::string* why) const {
  for (const char* filter : {"/usr/lib/cups/filter/pdftops", "/usr/lib/cups/filter/pstops"}) {
    if (::access(filter, X_OK) != 0) return fail(why, std::string(filter) + " is not installed");
  }
  const std::string ppd = root_ + "/" + name + ".ppd";
  write_text(ppd, kPostScriptPpd);
  if (!tool({"lpadmin", "-p", name, "-E", "-v", "capture:/job", "-P", ppd})) {
    return fail(why, "lpadmin could not make the PostScript queue");
  }
  return true;
}

bool PrivateCupsServer::add_everywhere_queue(const std::string& name, const std::string& printer_uri,
                                             std::string* why) const {
  if (::access("/usr/lib/cups/backend/ipp", X_OK) != 0) return fail(why, "no ipp backend");
  if (!tool({"lpadmin", "-p", name, "-E", "-v", printer_uri, "-m", "everywhere"})) {
    return fail(why, "lpadmin could not make the everywhere queue");
  }
  // The server names the queue's make and model only once it has read the
  // driver lpadmin made: until then the queue looks raw.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (make_and_model(name).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return fail(why, "the everywhere queue has no driver");
    ::poll(nullptr, 0, 20);  // the server reads it in its own time
  }
  return true;
}

std::string PrivateCupsServer::make_and_model(const std::string& queue) const {
  http_t* http =
      httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return {};
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = "ipp://localhost/printers/" + queue;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ipp_t* response = cupsDoRequest(http, request, "/");
  ipp_attribute_t* model =
      response != nullptr ? ippFindAttribute(response, "printer-make-and-model", IPP_TAG_TEXT) : nullptr;
  const char* text = model != nullptr ? ippGetString(model, 0, nullptr) : nullptr;
  std::string said = text != nullptr ? text : "";
  ippDelete(response);
  httpClose(http);
  return said;
}

bool PrivateCupsServer::launch(std::string* why) {
  pid_ = spawn(
      {"/usr/sbin/cupsd", "-f", "-c", root_ + "/cupsd.conf", "-s", root_ + "/cups-files.conf"});
  if (pid_ <= 0) return fail(why, "cupsd did not start");
  for (int tries = 0; tries < 500; ++tries) {
    if (listening(port_)) return true;
    ::poll(nullptr, 0, 20);
  }
  return fail(why, "cupsd did not listen on " + server());
}

void PrivateCupsServer::pause() {
  ::kill(pid_, SIGSTOP);
  paused_ = true;
}

void PrivateCupsServer::resume() {
  ::kill(pid_, SIGCONT);
  paused_ = false;
}

void PrivateCupsServer::next_job(const std::string& mode) const {
  write_text(root_ + "/out/mode.once", mode);
}

void PrivateCupsServer::paper_loaded() const {
  write_text(root_ + "/out/go", "");
}

bool PrivateCupsServer::tool(std::vector<std::string> argv) const {
  argv.insert(argv.begin() + 1, {"-h", server()});
  return run(argv);
}

std::map<int, std::string> PrivateCupsServer::printed() const {
  std::map<int, std::string> jobs;
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/out")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("job.", 0) != 0 || name.ends_with(".part")) continue;
    jobs[std::atoi(name.c_str() + 4)] = read_text(entry.path().string());
  }
  return jobs;
}

std::optional<std::string> PrivateCupsServer::wait_printed(
    int id, std::chrono::milliseconds timeout) const {
  const std::string path = root_ + "/out/job." + std::to_string(id);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return read_text(path);
    ::poll(nullptr, 0, 20);  // the scheduler runs the backend in its own time
  }
  return std::nullopt;
}

std::string PrivateCupsServer::job_state(int id) const {
  http_t* http =
      httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return {};
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ipp_t* response = cupsDoRequest(http, request, "/");
  std::string state;
  if (response != nullptr && cupsLastError() <= IPP_STATUS_OK_CONFLICTING) {
    state = std::to_string(ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0));
    ipp_attribute_t* reasons = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD);
    for (int i = 0; reasons != nullptr && i < ippGetCount(reasons); ++i) {
      state += std::string(i == 0 ? " " : ",") + ippGetString(reasons, i, nullptr);
    }
  }
  ippDelete(response);
  httpClose(http);
  return state;
}

int PrivateCupsServer::job_count() const {
  http_t* http =
      httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return -1;
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(http, &jobs, "testq", 0, CUPS_WHICHJOBS_ALL);
  cupsFreeJobs(count, jobs);
  httpClose(http);
  return count;
}

}  // namespace kestravo::test_support
