/*
 * Replays driver events into a ledger, with no device or clock, and compares the bytes left in
 * doubt with totals worked out by hand. The table test starts each row with a fresh ledger and
 * checks only the state after the row's last event. The second test keeps one ledger through
 * consecutive calls, so their order matters, and checks what accepted() returns, which the table
 * ignores.
 */
#include "printer/local/usb_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestravo {
namespace {

constexpr std::size_t kTransfer = UsbLedger::kTransferSize;

// One event the device port sees.
struct Event {
  // Only kAccepted reads `taken`; the other kinds leave it at 0.
  enum Kind { kAccepted, kEndedAnswered, kEndedSilent, kConfirmAll } kind;
  std::size_t taken = 0;
};

// In the row that never answers, the fifth write finds four slots full and drops the oldest (1
// byte); the sixth drops a full transfer, leaving 3 * 8192 + 10 = 24586.
TEST(UsbLedger, KeepsInDoubtWhatMayNotHaveArrived) {
  struct Row {
    const char* name;
    std::vector<Event> events;
    std::size_t in_doubt;
  } const rows[] = {
      {"nothing written", {}, 0},
      {"one transfer in flight", {{Event::kAccepted, 100}}, 100},
      {"a write larger than a transfer: only its last is in flight",
       {{Event::kAccepted, 20000}},
       kTransfer},
      {"the next write accepted: the one before arrived",
       {{Event::kAccepted, kTransfer}, {Event::kAccepted, 50}},
       50},
      {"ended while the printer answered", {{Event::kAccepted, 100}, {Event::kEndedAnswered}}, 0},
      {"ended while silent: perhaps cancelled by an unplug",
       {{Event::kAccepted, 100}, {Event::kEndedSilent}},
       100},
      {"silent, then more taken: the cancelled one and those after it",
       {{Event::kAccepted, 100},
        {Event::kEndedSilent},
        {Event::kAccepted, 200},
        {Event::kAccepted, 300}},
       600},
      {"a printer that never answers keeps only the last few transfers",
       {{Event::kAccepted, 1},
        {Event::kEndedSilent},
        {Event::kAccepted, kTransfer},
        {Event::kEndedSilent},
        {Event::kAccepted, kTransfer},
        {Event::kEndedSilent},
        {Event::kAccepted, kTransfer},
        {Event::kEndedSilent},
        {Event::kAccepted, kTransfer},
        {Event::kEndedSilent},
        {Event::kAccepted, 10}},
       3 * kTransfer + 10},
      {"the printer answers again: everything arrived",
       {{Event::kAccepted, 100},
        {Event::kEndedSilent},
        {Event::kAccepted, 200},
        {Event::kEndedAnswered}},
       0},
      {"the end of the job saw the device stay",
       {{Event::kAccepted, 100},
        {Event::kEndedSilent},
        {Event::kAccepted, 200},
        {Event::kConfirmAll}},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UsbLedger ledger;
    for (const Event& event : row.events) {
      switch (event.kind) {
        case Event::kAccepted:
          ledger.accepted(event.taken);
          break;
        case Event::kEndedAnswered:
          ledger.ended(true);
          break;
        case Event::kEndedSilent:
          ledger.ended(false);
          break;
        case Event::kConfirmAll:
          ledger.confirm_all();
          break;
      }
    }
    EXPECT_EQ(ledger.in_doubt(), row.in_doubt);
    EXPECT_EQ(ledger.settled(), row.in_doubt == 0);
  }
}

TEST(UsbLedger, ProgressIsBytesConfirmed) {
  UsbLedger ledger;
  EXPECT_FALSE(ledger.accepted(100)) << "a first transfer confirms nothing";
  EXPECT_TRUE(ledger.accepted(100)) << "the next one confirms the first";
  // 100 in doubt before plus 20000 taken exceeds the 8192 still in doubt after, so bytes were
  // confirmed.
  EXPECT_TRUE(ledger.accepted(20000)) << "a long write's earlier transfers ended";
  ledger.ended(false);
  // Silence keeps the 8192 and a slot is free: 8192 + 100 equals the 8292 now in doubt, so nothing
  // was confirmed.
  EXPECT_FALSE(ledger.accepted(100)) << "silent: the one before stays in doubt";
}

}  // namespace
}  // namespace kestravo
