// A wait for something to come true of the files in a folder, woken by the
// folder's changes (inotify) instead of by a timer: for the tests' printers
// and servers, whose work shows as files they write or move into a folder.
//
// Errors: a folder that cannot be watched makes the wait return the
// condition's value at once. Nothing throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kestravo::test_support {

// Checks `condition` at once and again each time a file in one of `folders`
// is made, written, closed, moved in or out, or removed, until it holds or
// `timeout` has passed; with `pid`, also as soon as that process has ended
// (it is not reaped). Returns the condition's last value.
bool wait_for_folders(const std::vector<std::string>& folders,
                      const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      pid_t pid = -1);

}  // namespace kestravo::test_support
