#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace update {
namespace {

namespace fs = std::filesystem;

// The decompressor reads the package through a buffer of this size.
constexpr size_t kInputBlock = 32 * 1024;
constexpr mode_t kPermissionBits = 0777;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

struct MemorySource {
  std::span<const uint8_t> bytes;
  size_t offset = 0;
};

la_ssize_t read_block(archive*, void* user, const void** buffer) {
  auto* source = static_cast<MemorySource*>(user);
  const size_t length = std::min(kInputBlock, source->bytes.size() - source->offset);
  *buffer = source->bytes.data() + source->offset;
  source->offset += length;
  return static_cast<la_ssize_t>(length);
}

std::unexpected<base::Error> os_error(const std::string& what, const fs::path& path, int error) {
  return base::fail(what + " " + path.string() + ": " + std::strerror(error));
}

// Splits an archive path into its components and drops the first one, the
// bundle's top-level folder. "./" at the very start counts as that first
// component. nullopt when the path is absolute or climbs with "..".
std::optional<std::vector<std::string>> inner_components(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  bool first = true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && (part != "." || first)) parts.emplace_back(part);
    if (!part.empty()) first = false;
    start = end + 1;
  }
  if (!parts.empty()) parts.erase(parts.begin());
  return parts;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path out = root;
  for (const auto& part : parts) out /= part;
  return out;
}

// A symbolic link may point anywhere inside the folder, but only in a form
// that stays inside whatever the links it passes through point to: a run of
// ".." first (that does not climb above the folder from where the link
// sits), then descending components only.
bool link_target_stays_inside(std::string_view target, size_t link_depth) {
  if (target.empty() || target.starts_with('/')) return false;
  size_t ups = 0;
  bool descending = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (descending) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      descending = true;
    }
    start = end + 1;
  }
  return ups <= link_depth;
}

class Unpacker {
 public:
  explicit Unpacker(fs::path root) : root_(std::move(root)) {}

  base::Result<void> run(std::span<const uint8_t> package) {
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader) return base::fail("update_archive_unavailable");
    archive* a = reader.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    MemorySource source{package, 0};
    if (archive_read_open(a, &source, nullptr, read_block, nullptr) != ARCHIVE_OK) return decoder_error(a);

    while (true) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return decoder_error(a);
      if (auto written = write_entry(a, entry); !written) return written;
    }
    return finish_folders();
  }

 private:
  struct Folder {
    fs::path path;
    mode_t mode;
    std::optional<timespec> mtime;
  };

  static base::Result<void> decoder_error(archive* a) {
    const char* message = archive_error_string(a);
    return base::fail(message ? message : "update_archive_corrupt");
  }

  static std::optional<timespec> mtime_of(archive_entry* entry) {
    if (!archive_entry_mtime_is_set(entry)) return std::nullopt;
    return timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  }

  static base::Result<void> set_mtime(const fs::path& path, const std::optional<timespec>& mtime) {
    if (!mtime) return {};
    timespec times[2] = {{0, UTIME_OMIT}, *mtime};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return os_error("could not set the time of", path, errno);
    }
    return {};
  }

  // Every folder on the way must be a real folder inside the root: never a
  // symbolic link, so nothing is ever written through one.
  base::Result<void> make_parents(const std::vector<std::string>& parts) {
    fs::path path = root_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      path /= parts[i];
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return base::fail("update_archive_path_outside");
        continue;
      }
      if (errno != ENOENT) return os_error("could not look at", path, errno);
      if (::mkdir(path.c_str(), 0755) != 0) return os_error("could not create", path, errno);
    }
    return {};
  }

  // Clears the way for a new entry; an existing folder stays (and must be
  // one where a folder goes).
  static base::Result<void> remove_existing(const fs::path& path, bool keep_folder) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) {
      if (keep_folder) return {};
      return os_error("could not replace", path, EISDIR);
    }
    if (::unlink(path.c_str()) != 0) return os_error("could not replace", path, errno);
    return {};
  }

  base::Result<void> write_entry(archive* a, archive_entry* entry) {
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) return base::fail("update_archive_path_invalid");
    auto parts = inner_components(raw_path);
    if (!parts) return base::fail("update_archive_path_outside");
    // The bundle's top-level folder itself: the root stands in for it.
    if (parts->empty()) return {};
    if (auto made = make_parents(*parts); !made) return made;
    const fs::path path = join(root_, *parts);
    const mode_t mode = archive_entry_perm(entry) & kPermissionBits;

    if (const char* hardlink = archive_entry_hardlink(entry)) return write_hardlink(hardlink, path);
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        return write_folder(path, mode, mtime_of(entry));
      case AE_IFREG:
        return write_file(a, entry, path, mode);
      case AE_IFLNK:
        return write_symlink(archive_entry_symlink(entry), parts->size() - 1, path, mtime_of(entry));
      default:
        return base::fail("update_archive_entry_unsupported");
    }
  }

  base::Result<void> write_folder(const fs::path& path, mode_t mode, std::optional<timespec> mtime) {
    if (auto removed = remove_existing(path, true); !removed) return removed;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return os_error("could not create", path, errno);
    // Modes and times of folders are applied at the end, once nothing more
    // is written into them (a read-only folder would refuse its contents).
    folders_.push_back(Folder{path, mode, mtime});
    return {};
  }

  base::Result<void> write_file(archive* a, archive_entry* entry, const fs::path& path, mode_t mode) {
    if (auto removed = remove_existing(path, false); !removed) return removed;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_error("could not create", path, errno);
    auto written = copy_data(a, fd, path);
    if (written && archive_entry_size_is_set(entry) && ::ftruncate(fd, archive_entry_size(entry)) != 0) {
      written = os_error("could not write", path, errno);
    }
    if (written && ::fchmod(fd, mode) != 0) written = os_error("could not set the mode of", path, errno);
    if (written) {
      if (auto mtime = mtime_of(entry)) {
        timespec times[2] = {{0, UTIME_OMIT}, *mtime};
        if (::futimens(fd, times) != 0) written = os_error("could not set the time of", path, errno);
      }
    }
    ::close(fd);
    return written;
  }

  static base::Result<void> copy_data(archive* a, int fd, const fs::path& path) {
    while (true) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(a, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) return {};
      if (rc < ARCHIVE_WARN) return decoder_error(a);
      const auto* bytes = static_cast<const char*>(block);
      while (size > 0) {
        ssize_t n = ::pwrite(fd, bytes, size, offset);
        if (n < 0) {
          if (errno == EINTR) continue;
          return os_error("could not write", path, errno);
        }
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += n;
      }
    }
  }

  base::Result<void> write_symlink(const char* target, size_t depth, const fs::path& path,
                                   std::optional<timespec> mtime) {
    if (target == nullptr || !link_target_stays_inside(target, depth))
      return base::fail("update_archive_link_outside");
    if (auto removed = remove_existing(path, false); !removed) return removed;
    if (::symlink(target, path.c_str()) != 0) return os_error("could not create", path, errno);
    return set_mtime(path, mtime);
  }

  // A hard link may only join a regular file unpacked before it, reached
  // through real folders.
  base::Result<void> write_hardlink(const char* target, const fs::path& path) {
    auto parts = inner_components(target);
    if (!parts || parts->empty()) return base::fail("update_archive_link_outside");
    fs::path source = root_;
    for (size_t i = 0; i < parts->size(); ++i) {
      source /= (*parts)[i];
      struct stat st {};
      const bool last = i + 1 == parts->size();
      if (::lstat(source.c_str(), &st) != 0 || (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))) {
        return base::fail("update_archive_link_outside");
      }
    }
    if (auto removed = remove_existing(path, false); !removed) return removed;
    if (::link(source.c_str(), path.c_str()) != 0) return os_error("could not create", path, errno);
    return {};
  }

  base::Result<void> finish_folders() {
    // Deepest first, so neither a read-only parent nor a child's change
    // undoes what was set.
    auto depth = [](const Folder& f) { return std::distance(f.path.begin(), f.path.end()); };
    std::stable_sort(folders_.begin(), folders_.end(),
                     [&](const Folder& x, const Folder& y) { return depth(x) > depth(y); });
    for (const auto& folder : folders_) {
      if (::chmod(folder.path.c_str(), folder.mode) != 0) {
        return os_error("could not set the mode of", folder.path, errno);
      }
      if (auto timed = set_mtime(folder.path, folder.mtime); !timed) return timed;
    }
    return {};
  }

  fs::path root_;
  std::vector<Folder> folders_;
};

}  // namespace

base::Result<void> unpack(std::span<const uint8_t> package, const fs::path& destination) {
  return Unpacker(destination).run(package);
}

}  // namespace update
