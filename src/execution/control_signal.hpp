// The control signals a client may send to a PTY session, each one byte of terminal input that
// the terminal's line discipline turns into the signal (or the end of input).
#pragma once

#include <optional>
#include <string_view>

namespace zv {

enum class ControlSignal { Interrupt, Suspend, Quit, Eof };

// The byte typed for the signal: ^C, ^Z, ^\ or ^D.
char control_byte(ControlSignal signal);

// Looks a client's word up after lower-casing it: "sigint", "ctrl-c", "interrupt"; "ctrl-z",
// "suspend", "sigtstp"; "quit", "sigquit"; "eof", "ctrl-d". Anything else is nullopt.
std::optional<ControlSignal> parse_control_signal(std::string_view word);

}  // namespace zv
