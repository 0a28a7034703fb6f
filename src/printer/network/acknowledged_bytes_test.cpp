/*
 * Checks the arithmetic of unacknowledged bytes on plain numbers, with no socket: each table row
 * drives a fresh counter through start, handed and one kernel count.
 */
#include "printer/network/acknowledged_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace kestravo {
namespace {

TEST(AcknowledgedBytes, WhatThePrinterHasNotAcknowledged) {
  struct Case {
    const char* name;
    std::uint64_t at_start;
    std::uint64_t handed;
    std::optional<std::uint64_t> count;
    // From start 1, count 201 means 200 acknowledged, so 500 - 200 = 300 remain.
    long unacknowledged;
  } const kCases[] = {
      {"nothing acknowledged yet", 1, 500, 1, 500},
      {"part acknowledged", 1, 500, 201, 300},
      {"all acknowledged", 1, 500, 501, 0},
      {"the end-of-job mark acknowledged too", 1, 500, 502, 0},
      {"no count", 1, 500, std::nullopt, -1},
      {"a count below the start", 10, 500, 5, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AcknowledgedBytes sent;
    sent.start(c.at_start);
    // Handed over in two calls, so a total that failed to add up would show; the subtraction keeps
    // odd sizes exact.
    sent.handed(c.handed / 2);
    sent.handed(c.handed - c.handed / 2);
    EXPECT_EQ(sent.unacknowledged(c.count), c.unacknowledged);
  }
}

}  // namespace
}  // namespace kestravo
