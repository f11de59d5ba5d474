#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/durable.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// The decompressor reads the package through a buffer of this size.
constexpr size_t kInputBlock = 32 * 1024;
constexpr mode_t kPermissionBits = 0777;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Where the package's bytes come from: up to `length` bytes into `into`, 0 at
// the end, -1 on a failure (errno set).
using PackageInput = std::function<ssize_t(uint8_t* into, size_t length)>;

// The package's gzip stream, decompressed by zlib, which checks every
// member's trailer (CRC-32 and length) as it reaches it. (libarchive's own
// gzip reader skips the trailer, so a package whose bytes were damaged inside
// a stored block would unpack without a word.) The tar reader pulls the
// decompressed bytes from here; after the tar's end, drain() reads the rest
// of the stream so that the last trailer is checked too.
class GzipSource {
 public:
  explicit GzipSource(PackageInput input) : input_(std::move(input)) {}
  ~GzipSource() {
    if (started_) inflateEnd(&z_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // The next piece of decompressed bytes in `*data`: its size, 0 at the
  // stream's end, -1 on a fault (error() says which).
  la_ssize_t next(const void** data) {
    while (error_.empty()) {
      if (member_ended_ && !start_member()) return error_.empty() ? 0 : -1;
      z_.next_out = output_.data();
      z_.avail_out = static_cast<uInt>(output_.size());
      while (z_.avail_out == output_.size() && !member_ended_) {
        if (z_.avail_in == 0) {
          if (!refill(0)) return -1;
          if (z_.avail_in == 0) return fail("unexpected end of the gzip stream");
        }
        const int rc = inflate(&z_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
          member_ended_ = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          return fail(z_.msg != nullptr ? z_.msg : "gzip stream damaged");
        }
      }
      const size_t produced = output_.size() - z_.avail_out;
      if (produced > 0) {
        *data = output_.data();
        return static_cast<la_ssize_t>(produced);
      }
    }
    return -1;
  }

  // Reads the stream to its end, checking what the tar reader did not need.
  base::Result<void> drain() {
    const void* data = nullptr;
    la_ssize_t n = 0;
    while ((n = next(&data)) > 0) {
    }
    if (n < 0) return base::fail(error_);
    return {};
  }

  const std::string& error() const { return error_; }

 private:
  // Reads the next block of input after the `keep` bytes still unread (moved
  // to the front); false on a read failure.
  bool refill(size_t keep) {
    if (keep > 0) std::memmove(block_.data(), z_.next_in, keep);
    const ssize_t n = input_(block_.data() + keep, block_.size() - keep);
    if (n < 0) {
      fail(std::string("could not read the package: ") + std::strerror(errno));
      return false;
    }
    z_.next_in = block_.data();
    z_.avail_in = static_cast<uInt>(keep + static_cast<size_t>(n));
    return true;
  }

  // Sets up the first member, or the next one after a member's end; false at
  // the end of the input, or on bytes that do not start another member.
  bool start_member() {
    if (started_) {
      // What zlib has not consumed belongs to whatever follows the member.
      if (z_.avail_in < 2 && !refill(z_.avail_in)) return false;
      if (z_.avail_in == 0) return false;
      if (z_.avail_in < 2 || z_.next_in[0] != 0x1f || z_.next_in[1] != 0x8b) {
        fail("unexpected data after the gzip stream");
        return false;
      }
      if (inflateReset(&z_) != Z_OK) {
        fail("gzip stream damaged");
        return false;
      }
    } else {
      // 16 + 15: a gzip wrapper, the largest window.
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
        fail("gzip decoder unavailable");
        return false;
      }
      started_ = true;
    }
    member_ended_ = false;
    return true;
  }

  la_ssize_t fail(std::string message) {
    error_ = std::move(message);
    return -1;
  }

  PackageInput input_;
  std::vector<uint8_t> block_ = std::vector<uint8_t>(kInputBlock);
  z_stream z_{};
  bool started_ = false;
  bool member_ended_ = true;
  std::vector<uint8_t> output_ = std::vector<uint8_t>(64 * 1024);
  std::string error_;
};

la_ssize_t read_block(archive* a, void* user, const void** buffer) {
  auto* source = static_cast<GzipSource*>(user);
  la_ssize_t n = source->next(buffer);
  if (n < 0) archive_set_error(a, -1 /* no errno: a decoding fault */, "%s", source->error().c_str());
  return n;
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

  base::Result<void> run(PackageInput input) {
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader) return base::fail("update_archive_unavailable");
    archive* a = reader.get();
    // The tar reader reads what the gzip source decompressed.
    archive_read_support_format_tar(a);
    GzipSource source(std::move(input));
    source_ = &source;
    if (archive_read_open(a, &source, nullptr, read_block, nullptr) != ARCHIVE_OK) return decoder_error(a);

    while (true) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a, &entry);
      if (rc == ARCHIVE_EOF) break;
      // Anything but success ends it, a warning or a header to skip too
      // (a damaged header comes as ARCHIVE_RETRY).
      if (rc != ARCHIVE_OK) return decoder_error(a);
      if (auto written = write_entry(a, entry); !written) return written;
    }
    if (auto drained = source.drain(); !drained) return drained;
    return finish_folders();
  }

 private:
  struct Folder {
    fs::path path;
    mode_t mode;
    std::optional<timespec> mtime;
  };

  // The decoder's own message: the gzip source's when it failed, else the
  // tar reader's.
  base::Result<void> decoder_error(archive* a) const {
    if (source_ != nullptr && !source_->error().empty()) return base::fail(source_->error());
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
    // The bundle's top-level folder itself: the root stands in for it, and
    // takes its mode and time.
    if (parts->empty()) {
      if (archive_entry_filetype(entry) == AE_IFDIR) {
        root_mode_ = archive_entry_perm(entry) & kPermissionBits;
        root_mtime_ = mtime_of(entry);
      }
      return {};
    }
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
    if (written) start_writeback(fd);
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

  base::Result<void> copy_data(archive* a, int fd, const fs::path& path) const {
    while (true) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(a, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) return {};
      if (rc != ARCHIVE_OK) return decoder_error(a);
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
    folders_.push_back(Folder{root_, root_mode_, root_mtime_});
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
  // Without a top-level folder entry, the bundle's folder is an ordinary one.
  mode_t root_mode_ = 0755;
  std::optional<timespec> root_mtime_;
  std::vector<Folder> folders_;
  const GzipSource* source_ = nullptr;
};

}  // namespace

base::Result<void> unpack(std::span<const uint8_t> package, const fs::path& destination) {
  size_t offset = 0;
  return Unpacker(destination).run([package, offset](uint8_t* into, size_t length) mutable -> ssize_t {
    const size_t n = std::min(length, package.size() - offset);
    if (n > 0) std::memcpy(into, package.data() + offset, n);
    offset += n;
    return static_cast<ssize_t>(n);
  });
}

base::Result<void> unpack(const PackageFile& package, const fs::path& destination, std::stop_token stop) {
  // The bytes verified, and none written to the file after them.
  const uint64_t size = package.size();
  uint64_t offset = 0;
  auto unpacked = Unpacker(destination)
                      .run([&package, &stop, size, offset](uint8_t* into, size_t length) mutable -> ssize_t {
                        if (stop.stop_requested()) {
                          errno = ECANCELED;
                          return -1;
                        }
                        const auto wanted = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
                        if (wanted == 0) return 0;
                        const ssize_t n = package.read_at(into, wanted, offset);
                        if (n > 0) offset += static_cast<uint64_t>(n);
                        return n;
                      });
  if (!unpacked && stop.stop_requested()) return base::fail("update_stopped");
  return unpacked;
}

}  // namespace update
