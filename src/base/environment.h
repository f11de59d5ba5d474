// The environment for the programs the program starts on the user's
// behalf: the browser, the mail client, the update's helper, the program
// itself after an update. The program gives its engine a few variables of
// its own (the cache folder the page's sandbox may see, how the engine
// draws); those go back to what the user started the program with, and
// everything else is passed on as it is.
// Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// `current` ("NAME=value" entries) with each variable the program sets for
// its engine as `start` has it (a process's start environment as the system
// keeps it: entries each ended by a NUL), or without it where `start` has
// none.
std::vector<std::string> user_environment_from(const std::vector<std::string>& current,
                                               std::string_view start);

// This process's environment so, its start environment read where the
// system keeps it (/proc/self/environ); where it keeps none, unchanged.
std::vector<std::string> user_environment();

// Pointers to `entries` ended by a null pointer, for exec and spawn calls;
// valid while `entries` is.
std::vector<char*> environment_pointers(std::vector<std::string>& entries);

}  // namespace base
