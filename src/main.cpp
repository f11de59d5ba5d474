#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/command_line.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto answer = app::answer_command_line(args)) {
    // A short or failed write (a closed pipe, a full disk) is an error too.
    const bool written =
        std::fwrite(answer->text.data(), 1, answer->text.size(), stdout) == answer->text.size();
    return std::fflush(stdout) == 0 && written ? answer->status : 1;
  }
  app::run();
}
