// pellix-studio-update-helper SOURCE BUNDLE
//
// Run by the program through pkexec when the user may not change the bundle's
// folder: replaces BUNDLE with a copy of SOURCE, both bundle folders, with the
// same atomic swap as an ordinary update. Refuses anything that is not a
// bundle. Exit status 0 on success, 1 on failure (with one line on stderr).
#include <string>

#include "base/report.h"
#include "update/install.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    base::report("update_helper_failed", "usage: pellix-studio-update-helper SOURCE BUNDLE");
    return 1;
  }
  auto replaced = update::replace_with_copy(argv[1], argv[2]);
  if (!replaced) {
    base::report("update_helper_failed", replaced.error());
    return 1;
  }
  return 0;
}
