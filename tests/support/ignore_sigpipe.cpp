// The printer tests' process, set up as the program sets itself up at
// start-up: SIGPIPE ignored, so that a reader or a server that goes away is
// EPIPE for the port under test, not the end of the test binary.
#include <gtest/gtest.h>

#include <csignal>

namespace kestravo {
namespace {

class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

[[maybe_unused]] ::testing::Environment* const kIgnoreSigpipe =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

}  // namespace
}  // namespace kestravo
