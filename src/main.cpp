// The launcher. Everything a launch may end with before the program's window
// is needed happens here, in a process that has loaded no more than GIO:
// answering --version and --help, and handing the launch to the program that
// already runs. Only a launch that runs loads the GUI part (the toolkit, the
// web engine and everything they pull in).
#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "launch/gui_linux.h"
#include "launch/hand_over_linux.h"
#include "launch/prestart_linux.h"
#include "pellix/settings.h"

namespace {

// What the update asks of a staged tree before it may replace the running
// one: the version, once the whole program has loaded (the GUI part with
// every library it needs, every symbol bound) without starting. Not for
// users, so not in the help.
constexpr const char* kCheckStart = "--check-start";

int fail(const base::Error& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  return 1;
}

int print(const app::CommandLineAnswer& answer) {
  // A short or failed write (a closed pipe, a full disk) is an error too.
  const bool written = std::fwrite(answer.text.data(), 1, answer.text.size(), stdout) == answer.text.size();
  return std::fflush(stdout) == 0 && written ? answer.status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Looked up first: a tree without its GUI part is broken whatever it is
  // asked.
  const auto module = launch::gui_module();
  if (!module) return fail(module.error());

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args == std::vector<std::string>{kCheckStart}) {
    if (auto loaded = launch::load_gui(*module, launch::Binding::now); !loaded) return fail(loaded.error());
    return print(*app::answer_command_line({"--version"}));
  }
  if (auto answer = app::answer_command_line(args)) return print(*answer);

  launch::GuiStart start;
  switch (launch::hand_over(pellix::settings::identifier, launch::launch_token())) {
    case launch::HandOver::handed_over:
      return 0;
    case launch::HandOver::no_answer:
      start.claim_single_instance = false;
      break;
    case launch::HandOver::nobody_running:
      break;
  }
  launch::start_for_gui(pellix::settings::identifier, start);
  const auto status = launch::run_gui(*module, start);
  return status ? *status : fail(status.error());
}
