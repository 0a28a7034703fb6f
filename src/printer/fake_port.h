// A port for tests: records every byte it accepts and fails on command, at
// open or at a chosen byte of the whole received stream.
//
// Errors: like every port it reports faults as results, never by throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printer/port.h"

namespace kestravo {

class RecordingPort : public Port {
 public:
  // The next `times` calls of open() fail with `code`.
  void fail_open(ErrorCode code, int times = 1);
  // The byte with index byte_index in the whole received stream fails `times`
  // times: a write that reaches it accepts the bytes before it and reports
  // `code`. Several rules may be armed at once.
  void fail_at(std::size_t byte_index, ErrorCode code, int times = 1);

  std::optional<ErrorCode> open() override;
  bool is_open() const override { return open_; }
  WriteResult write(std::string_view bytes) override;
  void close() override;
  std::string final_problem() const override { return final_problem_text; }
  std::optional<ErrorCode> finish() override;
  std::optional<std::uint64_t> unconfirmed() const override {
    if (!at_line) return std::nullopt;
    return unconfirmed_count;
  }
  Continuation after_fault() override {
    if (after_fault_answer) return *after_fault_answer;
    if (!at_line) return {};
    return {Continuation::From::kLine, unconfirmed_count};
  }

  std::string received;            // every byte accepted, in order
  int open_count = 0;              // successful opens
  int open_attempts = 0;           // calls of open(), failed ones included
  int close_count = 0;             // close() calls that closed an open device
  int write_calls = 0;             // calls of write()
  std::string final_problem_text;  // what final_problem() reports
  // Whether the port says a job goes on at the line after a fault (else it
  // keeps the stream exact), and how many of the last bytes it says it
  // could not confirm, after each write and at the retry.
  bool at_line = false;
  std::uint64_t unconfirmed_count = 0;
  // What after_fault() says instead, when set.
  std::optional<Continuation> after_fault_answer;
  // The next `finish_fault_times` calls of finish() fail with finish_fault.
  ErrorCode finish_fault = ErrorCode::kDeviceTimeout;
  int finish_fault_times = 0;

 private:
  struct ByteFault {
    std::size_t byte_index;
    ErrorCode code;
    int times;
  };
  bool open_ = false;
  std::optional<ErrorCode> open_fault_;
  int open_fault_times_ = 0;
  std::vector<ByteFault> byte_faults_;
};

}  // namespace kestravo
