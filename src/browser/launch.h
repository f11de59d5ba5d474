// The platform launchers behind browser::open, one definition per platform
// (browser_linux.cpp here). Thread rules: as browser::open.
#pragma once

#include <string_view>

#include "base/error.h"
#include "browser/browser.h"

namespace browser {

// Opens an http or https address in the user's default web browser.
base::Result<void> launch_browser(std::string_view address);

// Starts the system's URI opener on a mail link without waiting for it. The
// error is the system's when it cannot be started; an opener that later exits
// unsuccessfully is told to `on_refused` (if set), on a thread of its own.
base::Result<void> launch_mail(std::string_view address, Refusal on_refused);

}  // namespace browser
