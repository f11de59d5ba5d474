// The update checker: asks the feed's endpoints, in order, whether a release
// newer than this one exists. Thread rules: a checker is a plain value; check()
// blocks on the network, so call it off the async runtime's worker threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/semver.h"
#include "base/url.h"
#include "update/bundle.h"
#include "update/http.h"
#include "update/manifest.h"
#include "update/rfc3339.h"

namespace update {

// The most a feed's body may hold. A manifest is a few hundred bytes; a body
// beyond this is cut off as it arrives and ends the check.
inline constexpr size_t kMaxFeedBody = 1024 * 1024;

// What a check and the download after it share.
struct CheckerSettings {
  std::vector<base::Url> endpoints;
  base::Semver current_version;
  std::string public_key;  // base64 of the minisign public-key file
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  Headers extra_headers;
  PlatformWords words;
  // A single platform key to look for instead of the fallback list.
  std::optional<std::string> target;
  ExtractPath extract_path;
  std::string pinned_cert_pem;
  // Requested when the program ends: the check or download in flight stops.
  std::stop_token stop;

  // The HTTP options of every request of the check and the download.
  HttpOptions http_options() const;
};

// A release newer than the running one, found by a check.
struct PendingUpdate {
  std::string current_version;
  std::string version;  // canonical, without a leading "v"
  std::optional<Timestamp> date;
  std::optional<std::string> notes;
  nlohmann::json raw_manifest;
  std::string download_url;
  std::string signature;
  CheckerSettings settings;
};

// "pellix-studio-desktop-updater/<version>".
std::string updater_user_agent(const base::Semver& version);

// The version as it goes into a URL: bytes below 0x20, "+", 0x7F and above
// 0x7F become "%XX" with upper-case hexadecimal digits.
std::string percent_encode_version(std::string_view text);

// The endpoint with its {{current_version}}, {{target}}, {{arch}} and
// {{bundle_type}} placeholders filled in (both raw and percent-encoded braces).
base::Result<base::Url> request_url(const base::Url& endpoint, const base::Semver& version,
                                    const PlatformWords& words);

class UpdateChecker {
 public:
  explicit UpdateChecker(CheckerSettings settings) : settings_(std::move(settings)) {}
  const CheckerSettings& settings() const { return settings_; }

  // A pending update when an endpoint offers a newer release, nothing when
  // it offers none, or the error that ended the check.
  base::Result<std::optional<PendingUpdate>> check() const;

 private:
  base::Result<std::optional<PendingUpdate>> decide(const ReleaseManifest& manifest,
                                                    const nlohmann::json& raw) const;
  CheckerSettings settings_;
};

class UpdaterBuilder {
 public:
  // `extract_path` is the folder an installation would replace, derived by
  // the platform's rule from the running program
  // (extract_path_for(current_executable())), or the error of deriving it;
  // `words` name the machine (platform_words() for this one).
  UpdaterBuilder(base::Semver current_version, std::string public_key, PlatformWords words,
                 base::Result<ExtractPath> extract_path);

  // Fails, and keeps the earlier endpoints, when one is not https.
  base::Result<void> endpoints(std::vector<base::Url> urls);
  UpdaterBuilder& timeout(std::chrono::milliseconds value);
  UpdaterBuilder& header(std::string name, std::string value);
  UpdaterBuilder& target(std::string key);
  UpdaterBuilder& pinned_cert_pem(std::string pem);
  UpdaterBuilder& stop_token(std::stop_token stop);

  base::Result<UpdateChecker> build() const;

 private:
  CheckerSettings settings_;
  base::Result<ExtractPath> extract_path_;
};

}  // namespace update
