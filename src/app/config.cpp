/*
 * Gathers the built-in names, version, icons and settings into the context the application is
 * built from, and declares an allow and a deny permission for each page command.
 */
#include "app/config.h"

#include <stdexcept>

#include "app/window_icon.h"
#include "pellix/settings.h"

namespace app {
namespace {

// Keep these names in step with those on_invoke compares against: a command missing here gets no
// permission entries in the manifest.
constexpr const char* kCommands[] = {"app_restart", "app_updated", "notice_permission", "notice_show"};

// "app_restart" -> "app-restart"
std::string permission_suffix(std::string command) {
  for (char& c : command) {
    if (c == '_') c = '-';
  }
  return command;
}

}  // namespace

shell::Manifest command_manifest() {
  shell::Manifest manifest;
  manifest.name = kPackageName;
  // Only the permission's name takes dashes; the command keeps its underscores. "notice_show"
  // yields "allow-notice-show" here and "deny-notice-show" below, both listing "notice_show".
  for (const char* command : kCommands) {
    manifest.permissions.push_back({"allow-" + permission_suffix(command), "", {command}, {}});
  }
  for (const char* command : kCommands) {
    manifest.permissions.push_back({"deny-" + permission_suffix(command), "", {}, {command}});
  }
  return manifest;
}

shell::Context make_context() {
  shell::Context context;
  context.product_name = kProductName;
  context.version_text = kVersion;
  auto version = base::Semver::parse(kVersion);
  // At start-up this throw is caught on the configuration thread, and the process then ends with
  // status 101.
  if (!version)
    throw std::runtime_error("the built-in version is not a semantic version: " + version.error().message());
  context.version = *version;
  context.identifier = pellix::settings::identifier;
  context.package_name = kPackageName;
  context.icons = {"icons/icon.png", "icons/icon.icns"};
  context.window_icons = window_icons();
  context.icon_png = icon_png();
  context.updater_pubkey = pellix::settings::updater_pubkey;
  context.manifests = {command_manifest()};
  return context;
}

}  // namespace app
