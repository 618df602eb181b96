// Owners of GLib references: a reference the runtime holds is released by its owner, never by a
// hand-written unref on each path.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace zeva::shell::gtk {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};

// A GObject reference (JSCValue, WebKitWebContext, ...). Takes over a reference that the caller owns.
template <class T>
using GObj = std::unique_ptr<T, Releaser<g_object_unref>>;

// A new reference to an object whose reference the caller does not own.
template <class T>
GObj<T> g_ref(T* p) {
  return GObj<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

using GBytesPtr = std::unique_ptr<GBytes, Releaser<g_bytes_unref>>;

// A string that GLib allocated (g_free).
struct GStr {
  std::unique_ptr<char, Releaser<g_free>> p;
  explicit GStr(char* s) : p(s) {}
  explicit operator bool() const { return p != nullptr; }
  const char* c_str() const { return p.get(); }
  std::string str() const { return p ? std::string(p.get()) : std::string(); }
};

}  // namespace zeva::shell::gtk
