#include "printer/usb_ledger.h"

#include <algorithm>

namespace kestravo {

bool UsbLedger::accepted(std::size_t taken) {
  const std::size_t before = in_doubt();
  // The transfer before this one has ended; it stays in doubt only if the
  // printer was silent when it did. Bytes of this write beyond its last
  // transfer went in transfers of their own that have ended too.
  previous_ = silent_ ? last_ : 0;
  last_ = std::min(taken, kTransferSize);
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
