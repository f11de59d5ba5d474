#include "app/app.h"

#include <cstdlib>

#include "base/report.h"

namespace app {

// Assembly arrives with the shell layer; until then the program only says so.
void run() {
  base::report("startup_failed", "the application shell is not built yet");
  std::exit(101);
}

}  // namespace app
