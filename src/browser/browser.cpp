/*
 * Picks the mail or web launcher by the address's prefix, and separately tests whether a parsed
 * mail link is acceptable.
 */
#include "browser/browser.h"

#include <utility>

#include "browser/launch.h"
#include "pellix/settings.h"

namespace browser {

base::Result<void> open(std::string_view address, Refusal on_refused) {
  if (address.starts_with("mailto:")) return launch_mail(address, std::move(on_refused));
  return launch_browser(address);
}

bool mail_link(const base::Url& url) {
  if (url.scheme() != "mailto") return false;
  if (url.path() != pellix::settings::support_mail) return false;
  // Without a query the loop has nothing to reject; a single "cc=x" refuses the whole link.
  for (const auto& [name, value] : url.query_pairs()) {
    if (name != "subject" && name != "body") return false;
  }
  return true;
}

}  // namespace browser
