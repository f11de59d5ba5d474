// Small owners for GLib and GObject references, so that every early return
// releases what it took. Main thread unless the type says otherwise.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace shell::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

// Owns one reference to a GObject.
template <typename T>
using Ref = std::unique_ptr<T, GObjectUnref>;

// Takes an extra reference: for objects whose reference we do not own yet.
template <typename T>
Ref<T> add_ref(T* object) {
  if (object != nullptr) g_object_ref(object);
  return Ref<T>(object);
}

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};

// Owns a string allocated by GLib (g_free).
using Text = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};

using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// The message of a GError, or `fallback` when there is none.
inline std::string message_of(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

}  // namespace shell::gtk
