// Studio windows: the main window on the cloud origin and the extra windows
// the page opens, all built alike.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/url.h"
#include "cloud/cloud.h"
#include "cloud/downloads.h"
#include "shell/app.h"

namespace cloud::window {

inline constexpr const char* kMainLabel = "studio";
inline constexpr const char* kTitle = "Pellix Studio";
inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 840;
inline constexpr const char* kUserAgentToken = "PellixStudioDesktop/1";

// The Safari-like user agent whose last token names the desktop program.
std::string user_agent();

// The script injected into the top document of every page before its own
// scripts: it replaces window.open so that same-origin addresses open extra
// windows through the window route and other addresses leave the program.
const std::string& init_script();

// Creates the Cloud record for `cloud_url`'s origin, grants that origin the
// page commands (capability "studio-notices") and builds the main window,
// hidden: its page loads while the caller finishes starting the program, and
// the caller shows it (app::show) once that has succeeded. Main thread. Errors: the URL parser's, the path
// resolver's, the capability's or the window's.
base::Result<void> open(const shell::AppHandle& app, const std::string& cloud_url);

// Builds one studio window labelled `label` on `url`. Main thread.
base::Result<void> build(const std::shared_ptr<Cloud>& cloud, const std::string& label, const base::Url& url,
                         bool visible = true);

// The handlers every studio window is built with, defined beside their logic
// (navigation.cpp, downloads.cpp). All run on the main thread.

// The navigation policy: true keeps the navigation of window `label` to
// `url` in the program, false cancels it (after sending it elsewhere, opening
// an extra window or starting the sign-in, as the address asks).
bool navigate(const std::shared_ptr<Cloud>& cloud, const std::string& label, const std::string& url);

// Hands `url` to the system browser or mail client when it may leave the
// program; drops it otherwise. Failures go to standard error.
void elsewhere(const std::string& url);

// Picks where a download lands in `downloads`; always lets it go on.
bool handle_download(const std::filesystem::path& downloads, shell::DownloadEvent& event,
                     StagingLocks& locks);

}  // namespace cloud::window
