#include "shell/gtk/web_context.h"

#include <filesystem>
#include <string_view>

#include "pellix/settings.h"

namespace shell::gtk {
namespace {

// Dev and test builds carry one certificate for the local cloud host; a
// release build carries none and trusts only the system's authorities. TLS
// errors are never ignored.
base::Result<void> pin_certificate(WebKitWebContext* context) {
  const std::string_view pem = pellix::settings::pinned_cert_pem;
  if (pem.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  GError* raw_error = nullptr;
  Ref<GTlsCertificate> certificate(
      g_tls_certificate_new_from_pem(pem.data(), static_cast<gssize>(pem.size()), &raw_error));
  ErrorPtr error(raw_error);
  if (!certificate) return base::fail(message_of(error.get(), "pinned_certificate_invalid"));

  raw_error = nullptr;
  GUri* origin = g_uri_parse(pellix::settings::cloud_origin, G_URI_FLAGS_NONE, &raw_error);
  error.reset(raw_error);
  if (origin == nullptr || g_uri_get_host(origin) == nullptr) {
    if (origin != nullptr) g_uri_unref(origin);
    return base::fail("cloud_origin_invalid");
  }
  webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), g_uri_get_host(origin));
  g_uri_unref(origin);
  return {};
}

std::filesystem::path data_folder(const std::string& name) {
  return std::filesystem::path(g_get_user_data_dir()) / name;
}

void keep_cookies(WebKitWebContext* context, const std::string& name) {
  const auto cookies = data_folder(name) / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

// A document viewer's cache model: the studio is one page that seldom goes
// back to a document it left, so pages left by navigation (the sign-in's)
// are not kept in memory for that, and the memory cache stays small. Test builds:
// PELLIX_TEST_CACHE_MODEL=web-browser runs a browser's, for the benchmarks
// to compare.
WebKitCacheModel cache_model() {
#if defined(PELLIX_TEST_HOOKS)
  if (const char* wanted = g_getenv("PELLIX_TEST_CACHE_MODEL");
      wanted != nullptr && std::string_view(wanted) == "web-browser") {
    return WEBKIT_CACHE_MODEL_WEB_BROWSER;
  }
#endif
  return WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER;
}

}  // namespace

base::Result<Ref<WebKitWebContext>> make_web_context(const std::string& name,
                                                     const std::filesystem::path& cache_folder) {
  const auto data_dir = data_folder(name);
  Ref<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_folder.c_str(), nullptr));
  Ref<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_cache_model(context.get(), cache_model());

  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  keep_cookies(context.get(), name);
  if (auto pinned = pin_certificate(context.get()); !pinned) return std::unexpected(pinned.error());
  return context;
}

void set_sandbox(WebKitWebContext* context, bool sandboxed) {
  webkit_web_context_set_sandbox_enabled(context, sandboxed ? TRUE : FALSE);
}

void restore_network_settings(WebKitWebContext* context, const std::string& name) {
  keep_cookies(context, name);
  // It was pinned once already, so it cannot fail now.
  (void)pin_certificate(context);
}

}  // namespace shell::gtk
