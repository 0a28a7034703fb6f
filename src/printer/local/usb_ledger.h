// What the USB printer driver has of the bytes handed to it: how many of the
// last bytes may not have reached the printer. Counts only, from the events
// the device port sees (docs/printer-drivers.md has the driver's ways):
// - a write accepted: the driver took one transfer (at most 8192 bytes) and
//   it is in flight; the transfer before it has ended, since the driver
//   takes a new one only then;
// - poll saying writable: the transfer in flight has ended, and whether the
//   printer then answered its status request.
// A transfer that ended while the printer answered arrived. One that ended
// while it did not answer may have been cancelled by an unplug that the
// driver has not yet learnt of; in that moment the driver may still take a
// few more transfers, each cancelled at once, so while the printer is silent
// the last kSilentTransfers transfers stay in doubt. Nothing ever rests on
// the status alone: a printer that never answers its status keeps at most
// that many in doubt, and the end of the job confirms them by the device
// staying there (confirm_all).
#pragma once

#include <array>
#include <cstddef>

namespace kestravo {

class UsbLedger {
 public:
  // The most bytes the driver takes into one transfer.
  static constexpr std::size_t kTransferSize = 8192;
  // How many transfers stay in doubt while the printer is silent: the one
  // an unplug cancelled and those the driver took after it.
  static constexpr std::size_t kSilentTransfers = 4;

  // The driver accepted a write of `taken` bytes. Returns whether that
  // confirmed bytes that were in doubt (progress, for the deadline).
  bool accepted(std::size_t taken);
  // Poll said the transfer in flight has ended; `printer_answered`: the
  // printer answered its status request right after.
  void ended(bool printer_answered);
  // Every transfer so far arrived: the end of the job saw the last one end
  // and the device stay.
  void confirm_all();
  // Bytes at the end of what was accepted that may not have reached the
  // printer.
  std::size_t in_doubt() const;
  // Whether the last transfer is still in flight or in doubt.
  bool settled() const { return in_doubt() == 0; }
  // Starts again with nothing in doubt (a new device, or after a fault whose
  // window the channel has taken over).
  void forget() { *this = UsbLedger(); }

 private:
  // The transfers in doubt, oldest first: the last one in flight (or ended
  // without an answer), and while the printer is silent those before it.
  std::array<std::size_t, kSilentTransfers> doubtful_{};
  std::size_t count_ = 0;
  bool silent_ = false;  // a transfer ended without the printer answering
};

}  // namespace kestravo
