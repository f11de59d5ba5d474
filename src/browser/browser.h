// The program's only way out to other applications: web addresses go to the
// user's default web browser, mail links to the user's mail client.
// Thread rules: stateless; callable from any thread. `open` returns once the
// browser launcher has returned or the mail launcher has started; it never
// waits for a mail client.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace browser {

// Hears, once and on a thread of the launcher's own, that a mail launcher
// which did start failed later ("open refused the mail link" for an
// unsuccessful exit).
using Refusal = std::function<void(const base::Error&)>;

// Hands `address` to the system. A "mailto:" address starts the system's URI
// opener with the address as one argument, with no descriptor of the program
// but the standard streams; the error is the system's when it cannot start,
// and a non-success exit later goes to `on_refused`. Anything else goes to
// the default web browser, whose launcher's message is the error.
base::Result<void> open(std::string_view address, Refusal on_refused = {});

// True for a mail link the page may send out: a "mailto" link to the support
// address exactly (case-sensitive) whose query, if any, holds only "subject"
// and "body" pairs.
bool mail_link(const base::Url& url);

}  // namespace browser
