// A package file with no name on Linux: O_TMPFILE, opened with O_EXCL so that
// it can never be given a name either. File systems without it get a file
// made with a unique name in `folder` and unlinked at once.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "update/package_file.h"

namespace update {

base::Result<PackageFile> PackageFile::create(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string pattern = (folder / ".pellix-studio-package-XXXXXX").string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  if (fd < 0) {
    return base::fail("could not create the package file in " + folder.string() + ": " +
                      std::strerror(errno));
  }
  return PackageFile(fd);
}

}  // namespace update
