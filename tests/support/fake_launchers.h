// Stand-ins for the platform launchers behind browser::open, so unit tests
// see what the program would have opened outside, without opening it.
// Safe from any thread (the sign-in opens the browser from the runtime).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fake_launchers {

// Every address handed to a launcher, as "browser <address>" or "mail <address>".
std::vector<std::string> launched();
void clear();
// Makes the browser (or mail) launcher fail with `message`; nullopt restores success.
void fail_browser(std::optional<std::string> message);
void fail_mail(std::optional<std::string> message);
// Waits until at least `count` launches happened; false if they did not within `limit`.
bool wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace fake_launchers
