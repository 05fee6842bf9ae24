#include "execution/control_signal.hpp"

#include <array>
#include <string>
#include <utility>

namespace zv {

char control_byte(ControlSignal signal) {
  switch (signal) {
    case ControlSignal::Interrupt:
      return '\x03';
    case ControlSignal::Suspend:
      return '\x1A';
    case ControlSignal::Quit:
      return '\x1C';
    case ControlSignal::Eof:
      return '\x04';
  }
  return '\x03';
}

std::optional<ControlSignal> parse_control_signal(std::string_view word) {
  // ASCII lower-casing: every word of the table is ASCII, and no non-ASCII character lower-cases
  // to an ASCII letter of them, so Unicode lower-casing would accept the same texts. (U+212A
  // KELVIN SIGN lower-cases to 'k', which no word contains.)
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::pair<std::string_view, ControlSignal>, 10> kWords = {{
      {"sigint", ControlSignal::Interrupt},
      {"ctrl-c", ControlSignal::Interrupt},
      {"interrupt", ControlSignal::Interrupt},
      {"ctrl-z", ControlSignal::Suspend},
      {"suspend", ControlSignal::Suspend},
      {"sigtstp", ControlSignal::Suspend},
      {"quit", ControlSignal::Quit},
      {"sigquit", ControlSignal::Quit},
      {"eof", ControlSignal::Eof},
      {"ctrl-d", ControlSignal::Eof},
  }};
  for (const auto& [text, signal] : kWords) {
    if (lower == text) return signal;
  }
  return std::nullopt;
}

}  // namespace zv
