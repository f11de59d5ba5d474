// The two questions the command line may ask: the version and a usage text.
// Both are answered before anything starts (no display, no single-instance
// claim, no network), so that scripts and the update helper can ask a
// program that cannot or must not show a window. Every other argument is left
// to the start-up, which hands the launch to the running program.
//
// Thread rules: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

// The executable's name, as the version line names the program.
inline constexpr const char* kProgramName = "pellix-studio";

struct CommandLineAnswer {
  std::string text;  // for standard output, ending in a newline
  int status = 0;
};

// `args` without the program's own path. The first "--version" or "--help"
// (before a "--") is answered; anything else gives no answer.
std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args);

}  // namespace app
