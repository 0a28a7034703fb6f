/*
 * Checks device id parsing, the listing of local printers and the choice of a default printer
 * without any real hardware. The parsing test feeds id texts straight to parse_device_id and asks
 * the result whether it speaks ESC/P. The other two build a temporary folder shaped like /dev and
 * /proc and pass its paths in as SystemRoots, so the code under test scans that tree instead of
 * the system's. The listing test also passes its own id reader, since the nodes there cannot
 * answer the printer ioctl.
 */
#include "printer/discovery/printer_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/temp_folder.h"

namespace kestravo {
namespace {

TEST(DeviceId, FieldsUnderShortAndLongKeysAndWhetherTheySpeakEscP) {
  struct Case {
    const char* name;
    std::string text;
    // Filled by position: manufacturer, model, command set, whatever order the text has them in.
    DeviceId id;
    bool escp;
  } const kCases[] = {
      {"usblp's short keys",
       "MFG:EPSON;CMD:ESC/P,BDC;MDL:LX-800;CLS:PRINTER;",
       {"EPSON", "LX-800", "ESC/P,BDC"},
       true},
      {"the parallel probe's long keys, one a line",
       "CLASS:PRINTER;\nMODEL:LQ-570;\nMANUFACTURER:EPSON;\nCOMMAND SET:ESCP2;\n",
       {"EPSON", "LQ-570", "ESCP2"},
       true},
      {"ESC/P among others, keys in lower case",
       "mfg:Star; mdl: NX-10 ; cmd:PCL, esc/p 2;",
       {"Star", "NX-10", "PCL, esc/p 2"},
       true},
      {"no ESC/P in the command set",
       "MFG:HP;MDL:LaserJet;CMD:PJL,PCL,POSTSCRIPT;",
       {"HP", "LaserJet", "PJL,PCL,POSTSCRIPT"},
       false},
      {"receipt and inkjet languages that start like it",
       "CMD:ESC/POS,ESC/P-R;",
       {"", "", "ESC/POS,ESC/P-R"},
       false},
      {"fields without a colon and an empty id", "junk;;", {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const DeviceId id = parse_device_id(c.text);
    // Compares all three fields exactly. Only the ends of a value are trimmed, so "PCL, esc/p 2"
    // keeps its inner spaces and its case.
    EXPECT_EQ(id, c.id);
    // "esc/p 2" becomes "ESC/P2" and leaves the variant "2", which counts; "ESC/POS" leaves "OS"
    // and "ESC/P-R" leaves "-R", which do not.
    EXPECT_EQ(id.speaks_escp(), c.escp);
  }
}

// A tree of /dev and /proc: the nodes are links to /dev/null, so that they
// are character devices without root.
class Tree {
 public:
  Tree() {
    std::filesystem::create_directories(folder_.path() + "/dev/usb");
    std::filesystem::create_directories(folder_.path() + "/proc/sys/dev/parport");
  }
  SystemRoots roots() const { return {folder_.path() + "/dev", folder_.path() + "/proc"}; }
  std::string dev(const std::string& name) const { return folder_.path() + "/dev/" + name; }
  // The scan uses stat, which follows the link and so sees a character device.
  void node(const std::string& name) const {
    std::filesystem::create_symlink("/dev/null", dev(name));
  }
  void parport(int number, const std::string& autoprobe) const {
    const std::string folder =
        folder_.path() + "/proc/sys/dev/parport/parport" + std::to_string(number);
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // probe reads it.
    std::ofstream(folder + "/autoprobe") << autoprobe;
  }

 private:
  test_support::TempFolder folder_{"kestravo-discovery"};
};

TEST(LocalPrinters, UsbThenParallelInTheOrderOfTheirNumbersWithTheirIds) {
  Tree tree;
  // Created out of order on purpose: sorted as text, lp10 would come before lp2.
  for (const char* name : {"usb/lp10", "usb/lp2", "lp1", "lp0"}) tree.node(name);
  // Its name passes the filter, so only the check for a character device keeps it out.
  std::ofstream(tree.dev("usb/lp3")) << "a regular file is no printer node";
  tree.node("usb/lpx");
  tree.parport(1, "CLASS:PRINTER;\nMODEL:LX-800;\nMANUFACTURER:EPSON;\nCOMMAND SET:ESC/P;\n");
  tree.parport(0, "");
  // lp10 has no entry, so it takes the reader's failing path and must still be listed, with the
  // problem.
  const std::map<std::string, std::string> ids = {
      {tree.dev("usb/lp2"), "MFG:EPSON;MDL:LX-300;CMD:ESC/P;"}};
  const auto read_id = [&](const std::string& path,
                           std::string* problem) -> std::optional<std::string> {
    if (auto it = ids.find(path); it != ids.end()) return it->second;
    *problem = "Device or resource busy";
    return std::nullopt;
  };
  const std::vector<FoundPrinter> found = find_local_printers(tree.roots(), read_id);
  // Stops the test here on a wrong count, as the lines below index up to found[3].
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].value, tree.dev("usb/lp2"));
  EXPECT_EQ(found[0].id, (DeviceId{"EPSON", "LX-300", "ESC/P"}));
  EXPECT_EQ(found[1].value, tree.dev("usb/lp10"));
  EXPECT_FALSE(found[1].id);
  EXPECT_EQ(found[1].problem, "Device or resource busy");
  EXPECT_EQ(found[2].value, tree.dev("lp0"));
  EXPECT_EQ(found[2].kind, FoundPrinter::Kind::kParallel);
  EXPECT_FALSE(found[2].id) << "an empty probe is no id";
  EXPECT_EQ(found[3].value, tree.dev("lp1"));
  EXPECT_EQ(found[3].id, (DeviceId{"EPSON", "LX-800", "ESC/P"}));
}

TEST(DefaultPrinter, FirstUsbPrinterThenAParallelPortWithAPrinterOnIt) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    std::map<int, std::string> probes;
    std::string chosen;  // in the tree's /dev
  } const kCases[] = {
      {"lp0 of the USB printers", {"usb/lp0", "usb/lp1", "lp0"}, {}, "usb/lp0"},
      {"another USB printer when there is no lp0",
       {"usb/lp3", "usb/lp1", "lp0"},
       {{0, "MDL:x;"}},
       "usb/lp1"},
      {"a parallel port whose probe found a printer",
       {"lp0", "lp1"},
       {{1, "MODEL:LX-800;\n"}},
       "lp1"},
      {"nothing there: the first USB printer as before", {"lp0"}, {{0, ""}}, "usb/lp0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so that no node or probe carries over.
    Tree tree;
    for (const std::string& node : c.nodes) tree.node(node);
    for (const auto& [number, text] : c.probes) tree.parport(number, text);
    std::string why;
    EXPECT_EQ(default_printer_device(tree.roots(), &why), tree.dev(c.chosen));
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
}  // namespace kestravo
