// One update attempt against the application's settings, and the page
// commands that read its outcome.
#include "update/update.h"

#include <asio/io_context.hpp>

#include "base/url.h"
#include "pellix/settings.h"
#include "update/bundle.h"
#include "update/checker.h"
#include "update/download.h"
#include "update/install.h"
#include "update/test_hooks.h"

namespace update {
namespace {

// Check, download, verify, install: blocking, on the attempt's own thread.
base::Result<bool> attempt(const shell::Context& context, const std::string& url, std::stop_token stop) {
  // A fresh checker for every attempt: nothing is kept from the one before.
  auto executable = current_executable();
  base::Result<ExtractPath> extract_path =
      executable ? extract_path_for(*executable) : std::unexpected(executable.error());
  UpdaterBuilder builder(context.version, context.updater_pubkey, platform_words(), std::move(extract_path));
  builder.pinned_cert_pem(pellix::settings::pinned_cert_pem);
  auto endpoint = base::Url::parse(url);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (auto set = builder.endpoints({*endpoint}); !set) return std::unexpected(set.error());
  builder.timeout(kRequestTimeout);
  builder.stop_token(stop);
  auto checker = builder.build();
  if (!checker) return std::unexpected(checker.error());
  // Each attempt first clears what an installation cut short by the end of
  // the process left beside the bundle or in the temporary folder.
  remove_stale_staging(checker->settings().extract_path);
  remove_stale_temporary_staging();

  auto pending = checker->check();
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return false;

  const InstallHooks hooks = install_test_hooks();
  const ExtractPath& target = (*pending)->settings.extract_path;
  // Progress goes nowhere: there is no interface to show it in.
  auto package = download(**pending, package_folder(target, hooks), DownloadHooks{}, package_limit());
  if (!package) return std::unexpected(package.error());
  auto installed =
      update::install(target, NewVersion{*package, (*pending)->version, (*pending)->signature}, stop, hooks);
  if (!installed) return std::unexpected(installed.error());
  return true;
}

}  // namespace

bool updates_itself() {
  if (!pellix::settings::updater) return false;
  auto executable = current_executable();
  if (!executable) return false;
  auto extract = extract_path_for(*executable);
  return extract && extract->is_bundle;
}

void start(const shell::AppHandle& app) {
  // Only a bundle is the program's own to replace. Installed by a package
  // manager, its files belong to that, so the program never asks the network
  // for an update there; a build without the updater never does. The page
  // commands still find their record: no update awaits a restart.
  if (!updates_itself()) {
    app->state().manage(std::make_shared<Installed>());
    return;
  }
  init_http();
  TaskParts parts;
  parts.attempt = [app]() { return install(app, pellix::settings::update_feed); };
  auto executable = restart_executable();
  start(app, std::move(parts), executable ? *executable : std::filesystem::path());
}

asio::awaitable<base::Result<bool>> install(shell::AppHandle app, std::string url) {
  // Built as locals: g++ 12 mishandles temporaries inside a co_await expression.
  BlockingWork work = [context = app->context(), url = std::move(url)](std::stop_token stop) {
    return attempt(context, url, std::move(stop));
  };
  base::Result<bool> result = co_await run_blocking(std::move(app), std::move(work));
  co_return result;
}

void app_restart(const shell::AppHandle& app, const Installed& installed) {
  if (!app_updated(installed)) return;
  app->restart(installed.executable);
}

}  // namespace update
