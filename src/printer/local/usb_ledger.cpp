#include "printer/local/usb_ledger.h"

#include <algorithm>
#include <numeric>

namespace kestravo {

std::size_t UsbLedger::in_doubt() const {
  return std::accumulate(doubtful_.begin(), doubtful_.begin() + count_, std::size_t{0});
}

bool UsbLedger::accepted(std::size_t taken) {
  const std::size_t before = in_doubt();
  // The transfer before this one has ended; it stays in doubt only while the
  // printer is silent, and then only the last few. Bytes of this write
  // beyond its last transfer went in transfers of their own that have ended.
  if (!silent_) {
    count_ = 0;
  } else if (count_ == kSilentTransfers) {
    std::rotate(doubtful_.begin(), doubtful_.begin() + 1, doubtful_.end());
    --count_;
  }
  doubtful_[count_++] = std::min(taken, kTransferSize);
  return before + taken > in_doubt();
}

void UsbLedger::ended(bool printer_answered) {
  if (printer_answered) {
    *this = UsbLedger();
  } else {
    silent_ = true;
  }
}

void UsbLedger::confirm_all() {
  *this = UsbLedger();
}

}  // namespace kestravo
