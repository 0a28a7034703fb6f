#include "escp/command_reader.h"

#include "escp/escp_commands.h"

namespace kestravo::escp {

namespace {

constexpr unsigned char kEsc = 0x1B;

ReaderState text() {
  return ReaderState{};
}

ReaderState skip_then_text(ReaderState state, std::uint32_t bytes) {
  if (bytes == 0) return text();
  state.step = ReaderState::Step::kSkip;
  state.remaining = bytes;
  return state;
}

// How many bytes the head of a command of this form has.
std::uint8_t header_bytes(Form form) {
  switch (form) {
    case Form::kImage:
      return 2;
    case Form::kModeImage:
    case Form::kNinePinImage:
    case Form::kExtended:
    case Form::kUserCharacters:
      return 3;
    case Form::kRaster:
      return 6;
    case Form::kFormLength:
    case Form::kChannelTabs:
      return 1;
    default:
      return 0;
  }
}

ReaderState list(ReaderState state, std::uint32_t most) {
  state.step = ReaderState::Step::kList;
  state.remaining = most;
  state.header = {};
  return state;
}

// What follows a command's complete head.
ReaderState after_header(ReaderState state) {
  const std::array<std::uint8_t, 6>& h = state.header;
  const auto count = [&](int at) { return std::uint32_t{h[at]} + 256U * h[at + 1]; };
  switch (command(state.letter).form) {
    case Form::kImage:
      return skip_then_text(state, count(0));
    case Form::kModeImage:
      return skip_then_text(state, count(1) * mode_image_column_bytes(h[0]));
    case Form::kNinePinImage:
      return skip_then_text(state, count(1) * 2);
    case Form::kExtended:
      return skip_then_text(state, count(1));
    case Form::kUserCharacters:
      return skip_then_text(state, h[2] >= h[1] ? (std::uint32_t{h[2]} - h[1] + 1) * 12 : 0);
    case Form::kRaster: {
      const std::uint32_t data = std::uint32_t{h[3]} * ((count(4) + 7) / 8);
      if (h[0] != 1) return skip_then_text(state, data);
      if (data == 0) return text();
      state.step = ReaderState::Step::kRunCount;
      state.left = data;
      return state;
    }
    case Form::kFormLength:  // ESC C NUL n: n inches
      return h[0] == 0 ? skip_then_text(state, 1) : text();
    case Form::kChannelTabs:
      return list(state, kMaxVerticalTabs);
    default:
      return text();
  }
}

}  // namespace

bool ReaderState::in_image() const {
  if (step == Step::kText || step == Step::kEscape) return false;
  switch (command(letter).form) {
    case Form::kImage:
    case Form::kModeImage:
    case Form::kNinePinImage:
    case Form::kRaster:
      return true;
    default:
      return false;
  }
}

void ReaderState::skip(std::uint32_t count) {
  remaining -= count;
  if (remaining == 0) *this = text();
}

ReaderState ReaderState::advance(ReaderState state, unsigned char byte) {
  switch (state.step) {
    case Step::kText:
      if (byte != kEsc) return state;
      state.step = Step::kEscape;
      return state;
    case Step::kEscape: {
      state.letter = byte;
      state.have = 0;
      state.header = {};
      const Command c = command(byte);
      switch (c.form) {
        case Form::kUnknown:
          return text();
        case Form::kFixed:
          return skip_then_text(state, c.parameter_bytes);
        case Form::kTabStops:
          return list(state, kMaxTabStops);
        case Form::kVerticalTabs:
          return list(state, kMaxVerticalTabs);
        default:
          state.step = Step::kHeader;
          return state;
      }
    }
    case Step::kHeader:
      state.header[state.have++] = byte;
      if (state.have < header_bytes(command(state.letter).form)) return state;
      return after_header(state);
    case Step::kSkip:
      state.skip(1);
      return state;
    case Step::kList: {
      // NUL ends a list; so does, for ESC D, a stop not above the one before.
      if (byte == 0) return text();
      if (state.letter == 'D') {
        if (state.remaining < kMaxTabStops && byte <= state.header[0]) return text();
        state.header[0] = byte;
      }
      if (--state.remaining == 0) return text();
      return state;
    }
    case Step::kRunCount: {
      // A count below 128: that many plus one bytes follow; from 128 on, one
      // byte that stands for 257 - count.
      const std::uint32_t decoded = byte < 128 ? byte + 1U : 257U - byte;
      state.left = state.left > decoded ? state.left - decoded : 0;
      state.step = Step::kRunLiteral;
      state.remaining = byte < 128 ? byte + 1U : 1U;
      return state;
    }
    case Step::kRunLiteral:
      if (--state.remaining > 0) return state;
      if (state.left == 0) return text();
      state.step = Step::kRunCount;
      return state;
  }
  return text();
}

}  // namespace kestravo::escp
