#include "printer/fake_port.h"

namespace kestravo {

void RecordingPort::fail_open(ErrorCode code, int times) {
  open_fault_ = code;
  open_fault_times_ = times;
}

void RecordingPort::fail_at(std::size_t byte_index, ErrorCode code, int times) {
  byte_faults_.push_back({byte_index, code, times});
}

std::optional<ErrorCode> RecordingPort::open() {
  ++open_attempts;
  if (open_fault_times_ > 0) {
    --open_fault_times_;
    return open_fault_;
  }
  open_ = true;
  ++open_count;
  return std::nullopt;
}

WriteResult RecordingPort::write(std::string_view bytes) {
  ++write_calls;
  // Writing to a closed device is a fault of the caller; report it the way a
  // real port would rather than recording bytes that could not have arrived.
  if (!open_) return {0, ErrorCode::kDeviceUnavailable};
  // The earliest armed byte inside this write decides where it stops.
  const std::size_t start = received.size();
  ByteFault* first = nullptr;
  for (ByteFault& fault : byte_faults_) {
    if (fault.times > 0 && fault.byte_index >= start && fault.byte_index < start + bytes.size() &&
        (first == nullptr || fault.byte_index < first->byte_index)) {
      first = &fault;
    }
  }
  if (first == nullptr) {
    received.append(bytes);
    return {bytes.size(), std::nullopt};
  }
  --first->times;
  const std::size_t accepted = first->byte_index - start;
  received.append(bytes.substr(0, accepted));
  return {accepted, first->code};
}

std::optional<ErrorCode> RecordingPort::finish() {
  if (finish_fault_times > 0) {
    --finish_fault_times;
    return finish_fault;
  }
  return std::nullopt;
}

void RecordingPort::close() {
  if (open_) ++close_count;
  open_ = false;
}

}  // namespace kestravo
