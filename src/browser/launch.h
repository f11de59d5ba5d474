// The platform launchers behind browser::open, one definition per platform
// (browser_linux.cpp here). Thread rules: as browser::open.
#pragma once

#include <string_view>

#include "base/error.h"

namespace browser {

// Opens an http or https address in the user's default web browser.
base::Result<void> launch_browser(std::string_view address);

// Starts the system's URI opener on a mail link and waits for it to exit.
base::Result<void> launch_mail(std::string_view address);

}  // namespace browser
