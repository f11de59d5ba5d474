#include "cloud/window.h"

#include "cloud/offline.h"
#include "cloud/permissions.h"

namespace cloud::window {
namespace {

constexpr const char* kUserAgentPrefix =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) ";

// Page commands the cloud origin may call, granted at run time only.
constexpr const char* kCapability = "studio-notices";

// Opening a window from the page: a same-origin address becomes the window
// route (an extra native window), anything else a navigation that the policy
// hands to the system browser. The substitute object lets code that opens an
// empty window and sets its address afterwards be routed too.
constexpr const char* kInitScript = R"JS((function () {
  var PageURL = window.URL;
  function route(target) {
    if (!target) return;
    var url = new PageURL(String(target), window.location.href);
    if (url.origin === window.location.origin) {
      window.location.assign('/_pellix_desktop/window?u=' + encodeURIComponent(url.href));
    } else {
      window.location.assign(url.href);
    }
  }
  window.open = function (target) {
    route(target);
    return {
      opener: null,
      close: function () {},
      location: { set href(value) { route(value); }, assign: route, replace: route }
    };
  };
})();)JS";

}  // namespace

std::string user_agent() {
  return std::string(kUserAgentPrefix) + kUserAgentToken;
}

const std::string& init_script() {
  static const std::string script(kInitScript);
  return script;
}

base::Result<void> build(const std::shared_ptr<Cloud>& cloud, const std::string& label, const base::Url& url,
                         bool visible) {
  shell::WindowSpec spec;
  spec.label = label;
  spec.url = url.href();
  spec.user_agent = user_agent();
  spec.title = kTitle;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.init_script = init_script();
  spec.visible = visible;
  spec.on_navigation = [cloud, label](const std::string& target) { return navigate(cloud, label, target); };
  spec.on_new_window = [](const std::string& target) {
    elsewhere(target);
    return false;
  };
  spec.on_download = [downloads = cloud->downloads, locks = std::make_shared<StagingLocks>()](
                         shell::DownloadEvent& event) { return handle_download(downloads, event, *locks); };
  // When the studio cannot be reached the window shows the program's own
  // page and tries the address again by itself.
  const shell::Context& context = cloud->app->context();
  offline::Page look{.product = context.product_name, .icon = context.icon_png};
  look.extra_script = offline::probe_script();
  std::weak_ptr<shell::App> app = cloud->app;
  auto retries = std::make_shared<offline::Retries>(cloud->origin, std::move(look),
                                                    [app, label](const std::string& address) {
                                                      auto alive = app.lock();
                                                      if (!alive) return;
                                                      if (auto window = alive->get_window(label)) {
                                                        (void)window->navigate(address);
                                                      }
                                                    });
  // What the window's pages may have beyond themselves, and what its user
  // answered, until the window closes (a closed studio window is only
  // hidden: it forgets the answers when it comes back).
  auto permissions = std::make_shared<PagePermissions>(cloud->origin, context.product_name);
  spec.on_page = [retries, permissions](const shell::PageEvent& event) {
    if (event.kind == shell::PageEvent::Kind::shown) permissions->forget();
    return retries->on_page(event);
  };
  spec.on_permission = [permissions](const shell::PermissionRequest& request) {
    return permissions->decide(request);
  };
  spec.on_permission_answered = [permissions](const shell::PermissionRequest& request, bool allowed) {
    permissions->answered(request, allowed);
  };
  spec.on_file_drop = [permissions](const shell::FileDrop& drop) { return permissions->decide_drop(drop); };
  if (auto built = cloud->app->build_window(spec); !built) return std::unexpected(built.error());
  return {};
}

base::Result<void> open(const shell::AppHandle& app, const std::string& cloud_url) {
  auto parsed = base::Url::parse(cloud_url);
  if (!parsed) return std::unexpected(parsed.error());
  std::string origin = parsed->origin();

  auto downloads = app->downloads_dir();
  if (!downloads) return std::unexpected(downloads.error());

  auto cloud = std::make_shared<Cloud>(app, origin, *downloads);
  // What downloads cut short by the end of an earlier run left behind.
  remove_stale_staging(cloud->downloads);

  shell::Capability capability;
  capability.identifier = kCapability;
  capability.remote_urls = {origin + "/*"};
  capability.windows = {"*"};
  capability.permissions = {"allow-notice-permission", "allow-notice-show", "allow-app-updated",
                            "allow-app-restart"};
  if (auto added = app->authority().add_capability(std::move(capability)); !added) {
    return std::unexpected(added.error());
  }

  // The origin parsed again is the origin's root page "/".
  auto start = base::Url::parse(origin);
  if (!start) return std::unexpected(start.error());
  return build(cloud, kMainLabel, *start, /*visible=*/false);
}

}  // namespace cloud::window
