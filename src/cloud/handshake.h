// The desktop sign-in handshake with the cloud service: the address opened in
// the system browser, the challenge it carries, and the check of the browser's
// request to the loopback listener. Pure functions; thread rules: none needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace cloud {

// The login URL with its own query pairs kept in order, minus any earlier
// "desktop", "desktop_state" and "desktop_challenge" pairs, followed by those
// three pairs in that order. The result always has a query.
base::Url sign_in_url(const base::Url& login, uint16_t port, std::string_view state,
                      std::string_view challenge);

// The S256 code challenge of a verifier: base64url (no padding) of the
// SHA-256 of the verifier's bytes.
std::string challenge_of(std::string_view verifier);

// Validates the browser's request to the loopback listener and returns the
// one-time code. `base_address` is "http://127.0.0.1:" + the listener's port.
// Checks run in a fixed order and the first failure decides the error:
// invalid UTF-8, "callback_method_invalid", "callback_host_invalid",
// "callback_path_invalid", "callback_binding_invalid", "callback_code_missing".
base::Result<std::string> parse_callback(std::string_view request, std::string_view base_address,
                                         std::string_view expected_state);

}  // namespace cloud
