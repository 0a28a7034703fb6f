#include "printer/discovery/printer_discovery.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/ascii_case.h"
#include "base/unique_fd.h"
#include "printer/network/cups_library.h"

namespace kestravo {

namespace {

// The USB printer driver's ioctl for the device id (its own number; the
// kernel exports no header for it): the id's length, two bytes big-endian
// counting themselves, then its text.
constexpr unsigned kGetDeviceIdNumber = 1;
constexpr std::size_t kDeviceIdBuffer = 1024;
constexpr unsigned long get_device_id_request(std::size_t length) {
  return _IOC(_IOC_READ, 'P', kGetDeviceIdNumber, length);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// The numbered nodes NAME0, NAME1, ... in `folder` that are character
// devices (following links), in the order of their numbers.
std::vector<std::pair<int, std::string>> numbered_nodes(const std::string& folder,
                                                        std::string_view name) {
  std::vector<std::pair<int, std::string>> nodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(name) || file.size() == name.size() || file.size() > name.size() + 4) {
      continue;
    }
    const std::string digits = file.substr(name.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) continue;
    nodes.emplace_back(std::stoi(digits), folder + "/" + file);
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

// The most of a probe file that is read: a device id is at most a few
// hundred bytes.
constexpr std::size_t kProbeFileLimit = 4096;

// The text of a probe file: only a regular file (the kernel's are, with a
// size of 0), opened without blocking and read up to the limit; empty for
// anything else (a directory, a FIFO, a device bound over it).
std::string read_probe_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  std::string text(kProbeFileLimit, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);
  return text;
}

// The id that the parallel port's probe found, from the first autoprobe file
// of the port that holds one.
std::optional<DeviceId> parport_id(const SystemRoots& roots, int number) {
  const std::string folder = roots.proc + "/sys/dev/parport/parport" + std::to_string(number);
  for (const char* file : {"autoprobe", "autoprobe0", "autoprobe1", "autoprobe2", "autoprobe3"}) {
    const std::string text = read_probe_file(folder + "/" + file);
    if (!trim(text).empty()) return parse_device_id(text);
  }
  return std::nullopt;
}

}  // namespace

bool DeviceId::speaks_escp() const {
  std::string_view rest = command_set;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string entry = ascii_upper_case(trim(rest.substr(0, comma)));
    std::erase(entry, ' ');
    // ESC/P and its variants (ESC/P 2, ESCPL2, ESCP9, ESCP24), not ESC/POS
    // (receipt printers) nor ESC/P-R (an inkjet raster language).
    for (const std::string_view name : {"ESC/P", "ESCP"}) {
      if (!entry.starts_with(name)) continue;
      const std::string_view variant = std::string_view(entry).substr(name.size());
      if (variant.empty() || variant == "2" || variant == "L2" || variant == "9" ||
          variant == "24") {
        return true;
      }
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

DeviceId parse_device_id(std::string_view text) {
  DeviceId id;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(";\n");
    const std::string_view field = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = ascii_upper_case(trim(field.substr(0, colon)));
    const std::string value(trim(field.substr(colon + 1)));
    if (key == "MFG" || key == "MANUFACTURER") {
      id.manufacturer = value;
    } else if (key == "MDL" || key == "MODEL") {
      id.model = value;
    } else if (key == "CMD" || key == "COMMAND SET") {
      id.command_set = value;
    }
  }
  return id;
}

std::optional<std::string> read_usb_device_id(const std::string& path, std::string* problem) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    *problem = std::strerror(errno);
    return std::nullopt;
  }
  std::array<unsigned char, kDeviceIdBuffer> buffer{};
  if (::ioctl(fd.get(), get_device_id_request(buffer.size()), buffer.data()) != 0) {
    *problem = std::strerror(errno);
    return std::nullopt;
  }
  const std::size_t length =
      std::clamp<std::size_t>((std::size_t{buffer[0]} << 8) | buffer[1], 2, buffer.size());
  return std::string(reinterpret_cast<const char*>(buffer.data()) + 2, length - 2);
}

std::vector<FoundPrinter> find_local_printers(const SystemRoots& roots,
                                              const DeviceIdReader& read_id) {
  std::vector<FoundPrinter> found;
  for (const auto& [number, path] : numbered_nodes(roots.dev + "/usb", "lp")) {
    FoundPrinter printer;
    printer.kind = FoundPrinter::Kind::kUsb;
    printer.value = path;
    if (const std::optional<std::string> text = read_id(path, &printer.problem)) {
      printer.id = parse_device_id(*text);
    }
    found.push_back(std::move(printer));
  }
  for (const auto& [number, path] : numbered_nodes(roots.dev, "lp")) {
    FoundPrinter printer;
    printer.kind = FoundPrinter::Kind::kParallel;
    printer.value = path;
    printer.id = parport_id(roots, number);
    found.push_back(std::move(printer));
  }
  return found;
}

std::vector<FoundPrinter> find_print_queues(std::string* problem) {
  if (std::string why; !load_cups_library(&why)) {
    *problem = "the CUPS client library cannot be loaded: " + why;
    return {};
  }
  cups_dest_t* dests = nullptr;
  const int count = cups_api().cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  // Every status from 0x0000 to 0x00FF is success.
  if (count == 0 && static_cast<int>(cups_api().cupsLastError()) > 0x00FF) {
    // A server that cannot be reached leaves only errno's word ("Bad file
    // descriptor") as its error string.
    // An answer that cannot be read leaves errno's "Success".
    const char* said = cups_api().cupsLastErrorString();
    // The server with its port (a local socket has none).
    *problem = cups_api().cupsServer();
    if (!problem->starts_with('/')) *problem += ":" + std::to_string(cups_api().ippPort());
    *problem += ": ";
    if (cups_api().cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
      *problem += "no print server answers";
    } else if (said == nullptr || *said == '\0' || std::string_view(said) == std::strerror(0)) {
      *problem += "the print server's answer could not be read";
    } else {
      *problem += said;
    }
  }
  std::vector<FoundPrinter> found;
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& dest = dests[i];
    if (dest.instance != nullptr) continue;  // an instance is the same queue
    const char* uri = cups_api().cupsGetOption("device-uri", dest.num_options, dest.options);
    FoundPrinter queue;
    queue.kind = FoundPrinter::Kind::kQueue;
    queue.value = std::string("cups:") + dest.name;
    if (uri != nullptr) queue.device_uri = uri;
    const char* model =
        cups_api().cupsGetOption("printer-make-and-model", dest.num_options, dest.options);
    queue.gets = guess_queue_document(QueueFacts{model != nullptr ? model : "", {}});
    found.push_back(std::move(queue));
  }
  cups_api().cupsFreeDests(count, dests);
  return found;
}

bool print_server_has_queue(std::string_view name) {
  std::string problem;
  const std::vector<FoundPrinter> queues = find_print_queues(&problem);
  return std::any_of(queues.begin(), queues.end(), [&](const FoundPrinter& queue) {
    return std::string_view(queue.value).substr(5) == name;
  });
}

std::string default_printer_device(const SystemRoots& roots, std::string* why) {
  const std::string first_usb = roots.dev + "/usb/lp0";
  const auto say = [&](std::string text) {
    if (why != nullptr) *why = std::move(text);
  };
  const std::vector<std::pair<int, std::string>> usb = numbered_nodes(roots.dev + "/usb", "lp");
  if (!usb.empty() && usb.front().second == first_usb) {
    say("the first USB printer");
    return first_usb;
  }
  if (!usb.empty()) {
    say("there is no " + first_usb + ": the first USB printer there is");
    return usb.front().second;
  }
  for (const auto& [number, path] : numbered_nodes(roots.dev, "lp")) {
    if (parport_id(roots, number)) {
      say("there is no USB printer: the first parallel port with a printer on it");
      return path;
    }
  }
  say("there is no USB printer and no parallel port with a printer on it");
  return first_usb;
}

}  // namespace kestravo
