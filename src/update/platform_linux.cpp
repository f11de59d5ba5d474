// The platform words of a Linux build. The package of a Linux build is a
// "bundle": the self-contained folder that `cmake --install` lays out.
#include "update/manifest.h"

namespace update {

PlatformWords platform_words() {
#if defined(__x86_64__)
  return {"linux", "x86_64", "bundle"};
#elif defined(__aarch64__)
  return {"linux", "aarch64", "bundle"};
#else
#error "unknown architecture: add its platform word"
#endif
}

}  // namespace update
