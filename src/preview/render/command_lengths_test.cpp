// The interpreter and the shared command reader (escp/command_reader.h) read
// every command to the same length: for every ESC letter, a command with
// parameters of 1 as the reader takes it is whole to the interpreter, and
// one byte short of it ends inside a command.
#include <gtest/gtest.h>

#include <string>

#include "escp/command_reader.h"
#include "preview/render/escp_interpreter.h"

namespace kestravo::preview {
namespace {

bool ends_inside(const std::string& stream) {
  for (const std::string& warning : interpret_stream(stream).warnings) {
    if (warning.find("ends inside") != std::string::npos) return true;
  }
  return false;
}

TEST(CommandLengths, TheInterpreterReadsEveryCommandAsTheSharedReaderDoes) {
  for (int letter = 0; letter < 256; ++letter) {
    SCOPED_TRACE("ESC " + std::to_string(letter));
    std::string command = "\x1b";
    command += static_cast<char>(letter);
    escp::ReaderState reader;
    reader = escp::ReaderState::advance(reader, 0x1b);
    reader = escp::ReaderState::advance(reader, static_cast<unsigned char>(letter));
    while (!reader.in_text()) {
      command += '\x01';
      reader = escp::ReaderState::advance(reader, 1);
    }
    EXPECT_FALSE(ends_inside(command)) << command.size() << " bytes";
    EXPECT_TRUE(ends_inside(command.substr(0, command.size() - 1))) << command.size() << " bytes";
  }
}

}  // namespace
}  // namespace kestravo::preview
