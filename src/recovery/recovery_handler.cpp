#include "recovery/recovery_handler.h"

#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <variant>

#include "console/keys.h"

namespace kestravo {
namespace {

// The name of a fault that has no code of its own, as of a code without a name.
constexpr std::string_view kUnprintable = "Unprintable error";

using keys::kEnterKey;
using keys::kEscapeKey;

// The messages, by the code that shows them. Their doubled blanks belong to them.
constexpr std::string_view kDeviceNotReady =
    "Device not ready. Fix and press ENTER or ESC to return to DOS.";
constexpr std::string_view kBadDisk = "Bad disk. Replace and press ENTER  or ESC to return to DOS.";
constexpr std::string_view kDiskFull =
    "Disk full. Replace and press ENTER or ESC to return to DOS.";
constexpr std::string_view kInvalidDrive = "Invalid Drive.  Press ESC and enter new drive or path.";
constexpr std::string_view kWriteProtected =
    "Disk write protected. Change disk or remove write protection and press ENTER or ESC to "
    "return to DOS.";
constexpr std::string_view kDiskNotReady =
    "Disk not ready.  Fix and press ENTER or ESC to return to DOS.";
constexpr std::string_view kInvalidPath =
    "Invalid path: zumoini$ (EXAMPLE = ZUMO.EXE D:\\DIRECTRY\\MYFIL.INI).";
constexpr std::string_view kPressEsc = "Press ESC to return to DOS.";

// Message rows for a code that waits for ENTER or ESC: none, one, or (path
// not found) two rows.
struct Message {
  std::string_view first;
  std::string_view second;
};

Message message_for(ErrorCode code) {
  switch (code) {
    case ErrorCode::kDeviceTimeout:
    case ErrorCode::kDeviceFault:
    case ErrorCode::kOutOfPaper:
      return {kDeviceNotReady, {}};
    case ErrorCode::kDeviceIoError:
    case ErrorCode::kDiskMediaError:
      return {kBadDisk, {}};
    case ErrorCode::kDiskFull:
    case ErrorCode::kTooManyFiles:
      return {kDiskFull, {}};
    case ErrorCode::kDeviceUnavailable:
      return {kInvalidDrive, {}};
    case ErrorCode::kPermissionDenied:
      return {kWriteProtected, {}};
    case ErrorCode::kDiskNotReady:
      return {kDiskNotReady, {}};
    case ErrorCode::kPathNotFound:
      return {kInvalidPath, kPressEsc};
    default:
      return {};
  }
}

// The fatal report's text, built without the heap: it may be reporting that
// the heap is exhausted.
[[noreturn]] void fatal_report(Console& console, std::string_view name, std::string_view where) {
  char text[96];
  const int length = std::snprintf(text, sizeof text, "%.*s%.*s", static_cast<int>(name.size()),
                                   name.data(), static_cast<int>(where.size()), where.data());
  console.fatal_report(std::string_view(text, static_cast<std::size_t>(length)));
}

}  // namespace

RecoveryHandler::RecoveryHandler(Console& console, CaptionFileState& caption_file)
    : console_(console), caption_file_(caption_file) {}

RecoveryAction RecoveryHandler::handle_error(ErrorCode code) {
  // A fault that reaches the handler while it is handling another one (from
  // the terminal while a message is shown, say) is not handled again.
  if (handling_) fatal_report(console_, error_name(code), kInErrorTrap);

  handling_ = true;
  struct EndOfHandling {
    bool& handling;
    ~EndOfHandling() { handling = false; }
  } end_of_handling{handling_};

  RecoveryAction action = RecoveryAction::retry;
  run_with_fatal_report(console_, kInErrorTrap, [&] { action = react(code); });
  return action;
}

RecoveryAction RecoveryHandler::react(ErrorCode code) {
  // The caption file ended too early: nothing the user can retry.
  if (code == ErrorCode::kInputPastEndOfFile) {
    show_damaged_file_screen();
    console_.end_program();
  }
  // A caption file that cannot be opened: the large flag job reports it in
  // its own words when it sees the flag.
  if (code == ErrorCode::kFileNotFound || code == ErrorCode::kBadFileNameOrNumber ||
      code == ErrorCode::kBadFileName) {
    caption_file_.open_error_flag = OpenErrorFlag::kCannotOpen;
    return RecoveryAction::continue_next;
  }
  // Printed where the cursor stands: the screen behind it stays as it was.
  const Message message = message_for(code);
  if (!message.first.empty()) console_.print_line(message.first);
  if (!message.second.empty()) console_.print_line(message.second);
  return await_enter_or_esc();
}

void RecoveryHandler::show_damaged_file_screen() {
  console_.clear_screen();
  console_.place_cursor(10, 10);
  console_.print_text("Setup file ");
  console_.print_text(caption_file_.path);
  console_.print_line(" has been corrupted.");
  console_.print_text("Delete file ");
  console_.print_text(caption_file_.path);
  console_.print_line(" and rerun SETUP.");
}

RecoveryAction RecoveryHandler::await_enter_or_esc() {
  // Every other key, typed ahead or not, two-character keys included, is
  // read and dropped.
  while (awaited_key_ != kEnterKey && awaited_key_ != kEscapeKey)
    awaited_key_ = console_.wait_key();
  if (awaited_key_ == kEnterKey) {
    awaited_key_.clear();
    return RecoveryAction::retry;
  }
  console_.end_program();
}

void RecoveryHandler::run_step(const std::function<void()>& step) {
  run_step([&](int) { step(); });
}

void RecoveryHandler::run_step(const std::function<void(int attempt)>& step) {
  for (int attempt = 1;; ++attempt) {
    ErrorCode code;
    try {
      step(attempt);
      return;
    } catch (const StepFailure& failure) {
      code = failure.code();
    }
    if (handle_error(code) == RecoveryAction::continue_next) return;
  }
}

void run_with_fatal_report(Console& console, std::string_view where,
                           const std::function<void()>& body) {
  std::string_view name;
  try {
    body();
    return;
  } catch (const StepFailure& failure) {
    name = error_name(failure.code());
  } catch (const std::bad_alloc&) {
    name = error_name(ErrorCode::kOutOfMemory);
  } catch (const std::logic_error&) {
    name = kUnprintable;
  } catch (const std::runtime_error&) {
    name = kUnprintable;
  } catch (const std::bad_function_call&) {
    name = kUnprintable;
  } catch (const std::bad_optional_access&) {
    name = kUnprintable;
  } catch (const std::bad_variant_access&) {
    name = kUnprintable;
  } catch (const std::bad_cast&) {
    name = kUnprintable;
  }
  // Reported outside the handlers, so that the fault's exception is gone.
  fatal_report(console, name, where);
}

}  // namespace kestravo
