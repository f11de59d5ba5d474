/*
 * Asks the configured endpoints in order for a release manifest and turns the first readable one
 * into a pending update or into "nothing newer". UpdaterBuilder gathers the settings and build()
 * copies them into an UpdateChecker, whose check() fills in each endpoint's placeholders, fetches
 * and parses the feed, and leaves the verdict to decide(). Some failures move on to the next
 * endpoint and others end the check at once, so the order of the tests in check() matters. A
 * pending update carries its own copy of the settings, which the later download reads.
 */
#include "update/checker.h"

#include <array>
#include <utility>

namespace update {
namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

HttpOptions CheckerSettings::http_options() const {
  return HttpOptions{updater_user_agent(current_version), timeout, extra_headers, pinned_cert_pem, stop};
}

std::string updater_user_agent(const base::Semver& version) {
  return "pellix-studio-desktop-updater/" + version.to_string();
}

std::string percent_encode_version(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and index
    // outside kHex.
    auto byte = static_cast<unsigned char>(c);
    // "1.2.0+5" becomes "1.2.0%2B5": "+" is 0x2B, whose two halves pick "2" and "B". It must be
    // encoded because many servers read "+" in a query as a space.
    if (byte < 0x20 || byte == '+' || byte >= 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<base::Url> request_url(const base::Url& endpoint, const base::Semver& version,
                                    const PlatformWords& words) {
  // The table below holds string views, so this string has to outlive the replacement loop.
  const std::string encoded = percent_encode_version(version.to_string());
  // A URL parser writes braces in the path as %7B/%7D but keeps them in the
  // query, so both spellings are replaced, percent-encoded first.
  const std::array<std::pair<std::string_view, std::string_view>, 8> replacements{{
      {"%7B%7Bcurrent_version%7D%7D", encoded},
      {"%7B%7Btarget%7D%7D", words.os},
      {"%7B%7Barch%7D%7D", words.arch},
      {"%7B%7Bbundle_type%7D%7D", words.bundle_type},
      {"{{current_version}}", encoded},
      {"{{target}}", words.os},
      {"{{arch}}", words.arch},
      {"{{bundle_type}}", words.bundle_type},
  }};
  std::string text = endpoint.href();
  for (const auto& [from, to] : replacements) replace_all(text, from, to);
  // Parsed again because the filled-in text may no longer be a valid URL.
  return base::Url::parse(text);
}

base::Result<std::optional<PendingUpdate>> UpdateChecker::check() const {
  // The latest request or manifest error. A later endpoint's bad status does not clear it, so it
  // is what the caller sees if no endpoint settles the check.
  std::optional<base::Error> remembered;
  for (const auto& endpoint : settings_.endpoints) {
    auto url = request_url(endpoint, settings_.current_version, settings_.words);
    // A URL that cannot be built ends the check without trying the remaining endpoints.
    if (!url) return std::unexpected(url.error());

    HttpOptions options = settings_.http_options();
    options.max_body = kMaxFeedBody;
    auto response = http_get(url->href(), options, "application/json");
    if (!response) {
      remembered = response.error();
      continue;
    }
    if (response->status < 200 || response->status > 299) continue;
    // 204 lies within the accepted range above and has no body to parse, so it must be answered
    // here. It means no update, and later endpoints are not asked.
    if (response->status == 204) return std::nullopt;
    // Checked here, whatever the HTTP client did: nothing larger is ever parsed.
    if (response->body.size() > kMaxFeedBody) {
      return base::fail("error decoding response body: larger than " + std::to_string(kMaxFeedBody) +
                        " bytes");
    }
    if (response->body_error)
      return base::fail("error decoding response body: " + response->body_error->message());

    const auto& body = response->body;
    auto document = parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    // A body that is not JSON ends the check, while JSON that is not a usable manifest only moves
    // on to the next endpoint.
    if (!document) return std::unexpected(document.error());
    auto manifest = read_manifest(*document);
    if (!manifest) {
      remembered = manifest.error();
      continue;
    }
    // The first readable manifest settles the check, even when it offers nothing newer or has no
    // package for this machine.
    return decide(*manifest, document->value);
  }
  if (remembered) return std::unexpected(*remembered);
  return base::fail("Could not fetch a valid release JSON from the remote");
}

base::Result<std::optional<PendingUpdate>> UpdateChecker::decide(const ReleaseManifest& manifest,
                                                                 const nlohmann::json& raw) const {
  // The package is chosen before the comparison, so a manifest without an
  // entry for this machine is an error even when it offers nothing newer.
  auto package = choose_package(manifest, settings_.words, settings_.target);
  if (!package) return std::unexpected(package.error());
  if (!is_newer(manifest.version, settings_.current_version)) return std::nullopt;
  return PendingUpdate{settings_.current_version.to_string(),
                       manifest.version.to_string(),
                       manifest.pub_date,
                       manifest.notes,
                       raw,
                       std::move(package->url),
                       std::move(package->signature),
                       settings_};
}

UpdaterBuilder::UpdaterBuilder(base::Semver current_version, std::string public_key, PlatformWords words,
                               base::Result<ExtractPath> extract_path)
    : extract_path_(std::move(extract_path)) {
  settings_.current_version = std::move(current_version);
  settings_.public_key = std::move(public_key);
  settings_.words = std::move(words);
}

// Replaces the whole list, and only after each URL has passed. An empty list is accepted here and
// refused by build().
base::Result<void> UpdaterBuilder::endpoints(std::vector<base::Url> urls) {
  for (const auto& url : urls) {
    if (url.scheme() != "https") {
      return base::fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
  settings_.endpoints = std::move(urls);
  return {};
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds value) {
  settings_.timeout = value;
  return *this;
}

// Adds to the list, so the same name given twice is kept twice; the other setters overwrite the
// earlier value.
UpdaterBuilder& UpdaterBuilder::header(std::string name, std::string value) {
  settings_.extra_headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

UpdaterBuilder& UpdaterBuilder::target(std::string key) {
  settings_.target = std::move(key);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::pinned_cert_pem(std::string pem) {
  settings_.pinned_cert_pem = std::move(pem);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::stop_token(std::stop_token stop) {
  settings_.stop = std::move(stop);
  return *this;
}

// Works on a copy, so the builder can be changed and used again. An extract path error handed to
// the constructor surfaces only here, after the endpoint test.
base::Result<UpdateChecker> UpdaterBuilder::build() const {
  if (settings_.endpoints.empty()) return base::fail("Updater does not have any endpoints set.");
  if (!extract_path_) return std::unexpected(extract_path_.error());
  CheckerSettings settings = settings_;
  settings.extract_path = *extract_path_;
  return UpdateChecker(std::move(settings));
}

}  // namespace update
