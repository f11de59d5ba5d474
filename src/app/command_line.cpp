/*
 * Scans the arguments from left to right and returns the text and exit status for the first
 * question it recognises, leaving the printing and exiting to the caller.
 */
#include "app/command_line.h"

#include "app/config.h"

namespace app {

std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    // Arguments after "--" are not examined: `-- --version` gets no answer, while `--version --`
    // still prints the version.
    if (arg == "--") break;
    if (arg == "--version") return CommandLineAnswer{std::string(kProgramName) + " " + kVersion + "\n", 0};
    if (arg == "--help") {
      return CommandLineAnswer{
          std::string("Usage: ") + kProgramName +
              " [--version | --help]\n"
              "\n"
              "Opens the Pellix cloud studio in a window of its own. Started again while\n"
              "it runs, it brings the running program's window to the front.\n"
              "\n"
              "  --version  print the version and exit\n"
              "  --help     print this help and exit\n",
          0};
    }
  }
  return std::nullopt;
}

}  // namespace app
