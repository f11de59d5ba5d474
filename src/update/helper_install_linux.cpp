// The update helper's installation: what it does with administrator rights
// (helper_install() in install.h). It reaches the bundle's folder through a
// descriptor opened without following any link, trusts nothing the user who
// asked could still change, and swaps the new bundle in as an ordinary
// installation does (install_steps.h).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/semver.h"
#include "update/archive.h"
#include "update/durable.h"
#include "update/install.h"
#include "update/install_steps.h"
#include "update/minisign.h"
#include "update/staging.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// Opens `path`, an absolute path, folder by folder from the root, never
// following a link; the open folder, or the system's error number.
struct Opened {
  int fd = -1;
  int error = 0;
};
Opened open_without_links(const fs::path& path) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& part : path.relative_path()) {
    if (fd < 0) break;
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(fd);
    if (next < 0) return {-1, error};
    fd = next;
  }
  return {fd, fd < 0 ? errno : 0};
}

// An absolute path with a name at its end and no "." or ".." anywhere.
bool is_plain_absolute(const fs::path& path) {
  if (!path.is_absolute() || !path.has_filename() || path == path.root_path()) return false;
  for (const auto& part : path.relative_path()) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// Fails unless the folder open as `fd` belongs to root (or to the helper's own user) and nobody
// else may write to it: the helper removes and replaces what is in there.
base::Result<void> only_root_may_change(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("could not look at", shown, errno);
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::fail("update_bundle_folder_shared: others may change " + shown.string());
  }
  return {};
}

// The same for the bundle `bundle` in the folder open as `parent`, opened
// without following a link.
base::Result<void> bundle_only_root_may_change(int parent, const fs::path& bundle) {
  const int fd = ::openat(parent, bundle.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return base::fail("update_not_in_bundle");
    return os_error("could not open", bundle, errno);
  }
  auto owned = only_root_may_change(fd, bundle);
  ::close(fd);
  return owned;
}

// Who reads the installed bundle's version: a user the one who asked cannot
// influence (nobody) when the helper may become it and someone other than
// root asked, else the helper's own.
uid_t version_reader(uid_t asking) {
  if (::geteuid() != 0 || asking == 0) return ::geteuid();
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> strings(16384);
  if (::getpwnam_r("nobody", &entry, strings.data(), strings.size(), &found) == 0 && found != nullptr) {
    return entry.pw_uid;
  }
  return asking;
}

// Fails unless `version` is newer than the version the installed bundle's
// program reports: an older signed release is never installed over a newer one.
base::Result<void> newer_than_installed(const fs::path& bundle, std::string_view version, uid_t asking,
                                        const std::stop_token& stop) {
  auto offered = base::Semver::parse(version);
  if (!offered) return base::fail("update_version_invalid: " + std::string(version));
  auto answer = bundle_answer_as(bundle, version_reader(asking), "--version", stop);
  if (!answer && stop.stop_requested()) return stopped();
  if (!answer) return base::fail("update_installed_version_unknown: " + answer.error().message());
  std::string_view text = *answer;
  constexpr std::string_view kName = "pellix-studio ";
  auto installed = text.starts_with(kName) ? base::Semver::parse(text.substr(kName.size()))
                                           : base::Result<base::Semver>(base::fail("it answers " + *answer));
  if (!installed) return base::fail("update_installed_version_unknown: " + installed.error().message());
  if (*offered <= *installed) {
    return base::fail("update_not_newer: version " + std::string(version) +
                      " is not newer than the installed " + installed->to_string());
  }
  return {};
}

// Fails unless `fd` is a regular file: the package always is, and reading
// anything else (a pipe kept open) could hold the helper for ever.
base::Result<void> regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::fail("update_package_not_a_file");
  return {};
}

// `message` with the path of the folder reached through a descriptor
// (`by_descriptor`) replaced by its real path, `real`.
std::string with_real_path(std::string message, const fs::path& by_descriptor, const fs::path& real) {
  const std::string from = by_descriptor.string() + "/";
  const std::string to = real.string() + "/";
  for (size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size())) {
    message.replace(at, from.size(), to);
  }
  return message;
}

// What helper_install() does; `folder` becomes the path through which the
// bundle's folder is reached once it is open.
base::Result<void> install_as_helper(const HelperRequest& request, fs::path& folder) {
  const fs::path& given = request.bundle;
  if (!is_plain_absolute(given)) return base::fail("update_not_in_bundle");
  Opened parent = open_without_links(given.parent_path());
  if (parent.fd < 0) return os_error("could not open", given.parent_path(), parent.error);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{parent.fd};
  // Whoever else may write the bundle's folder could rename what the helper
  // works on under its feet.
  if (auto owned = only_root_may_change(parent.fd, given.parent_path()); !owned) return owned;
  // From here on the folder is reached through the descriptor opened above,
  // never through its path again.
  folder = path_of_open_folder(parent.fd);
  const fs::path bundle = folder / given.filename();
  if (auto owned = bundle_only_root_may_change(parent.fd, given); !owned) return owned;
  if (!bundle_tree(bundle)) return base::fail("update_not_in_bundle");
  if (auto newer = newer_than_installed(bundle, request.version, request.user, request.stop); !newer) {
    return newer;
  }
  remove_stale_staging(ExtractPath{bundle, true});

  Made staging = make_private_folder(folder, staging_prefix(bundle));
  if (!staging.path) return os_error("could not create a folder beside", given, staging.error);
  auto lock = lock_new_staging(*staging.path);
  if (!lock) return std::unexpected(lock.error());
  const fs::path fresh = *staging.path / "new";
  const fs::path aside = *staging.path / "current_app";
  // Only the calls between the steps and the writes to disk: the helper
  // swaps with the system's own calls, whatever a test set.
  InstallHooks hooks;
  hooks.between_steps = request.hooks.between_steps;
  hooks.sync_file_system = request.hooks.sync_file_system;
  hooks.sync_folder = request.hooks.sync_folder;
  bool keep_staging = false;
  auto result = [&]() -> base::Result<void> {
    // Only the helper's user may write in there; the user who asked may pass
    // through it to run the new program's start check.
    if (::chmod(staging.path->c_str(), 0711) != 0) return os_error("could not set the mode of", given, errno);
    if (auto input = regular_file(request.package_in); !input) return input;
    auto package = PackageFile::create(*staging.path);
    if (!package) return std::unexpected(package.error());
    if (auto copied = package->append_from(request.package_in, kMaxPackageBytes); !copied) return copied;
    auto verified = verify_package_file(*package, request.signature, request.public_key, request.version);
    if (!verified) return verified;
    if (::mkdir(fresh.c_str(), 0700) != 0) return os_error("could not create", fresh, errno);
    step(hooks, "staged");
    if (auto unpacked = unpack(*package, fresh, request.stop); !unpacked) return unpacked;
    step(hooks, "unpacked");
    if (auto bundle_like = bundle_tree(fresh); !bundle_like) return bundle_like;
    auto starts = new_version_starts_as(fresh, request.version, request.user, request.stop);
    if (!starts) return request.stop.stop_requested() ? stopped() : starts;
    step(hooks, "checked");
    if (auto synced = sync_staged(*staging.path, hooks, request.stop); !synced) return synced;
    step(hooks, "synced");
    // The program that asked has ended or given up: nothing is swapped in.
    if (::getppid() != request.requester || request.stop.stop_requested()) return stopped();
    // The new program answers from the bundle's path before the old bundle goes.
    Replaced replaced = replace_confirmed(
        fresh, bundle, aside, hooks,
        [&]() -> base::Result<void> {
          if (auto bundle_like = bundle_tree(bundle); !bundle_like) return bundle_like;
          auto answers = new_version_starts_as(bundle, request.version, request.user, request.stop);
          return !answers && request.stop.stop_requested() ? stopped() : answers;
        },
        request.stop);
    keep_staging = replaced.keep_staging;
    return replaced.result;
  }();
  if (!keep_staging) remove_tree(*staging.path);
  if (result) touch(bundle);
  return result;
}

}  // namespace

base::Result<void> helper_install(const HelperRequest& request) {
  fs::path folder;
  auto result = install_as_helper(request, folder);
  // Its messages go to an administrator: they name the folder by its real
  // path, not by the descriptor the helper reached it through.
  if (!result && !folder.empty()) {
    return base::fail(with_real_path(result.error().message(), folder, request.bundle.parent_path()));
  }
  return result;
}

}  // namespace update
