// The program's only way out to other applications: web addresses go to the
// user's default web browser, mail links to the user's mail client.
// Thread rules: stateless; callable from any thread. `open` blocks until the
// mail launcher has exited or the browser launcher has returned.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace browser {

// Hands `address` to the system. A "mailto:" address starts the system's URI
// opener with the address as one argument and waits for it; a non-success
// exit is "open refused the mail link". Anything else goes to the default web
// browser, whose launcher's message is the error.
base::Result<void> open(std::string_view address);

// True for a mail link the page may send out: a "mailto" link to the support
// address exactly (case-sensitive) whose query, if any, holds only "subject"
// and "body" pairs.
bool mail_link(const base::Url& url);

}  // namespace browser
