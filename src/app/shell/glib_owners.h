#pragma once
// Owners of GLib memory and of GObject, GLib and WebKit references in the shell's toolkit
// code. Each owner releases what it holds exactly once, when it goes out of scope; release()
// hands a reference on to a call that takes it over. Shell-private: it includes GLib.

#include <glib-object.h>

#include <memory>
#include <string>

namespace tavlo::app::glib {

// Calls `Release` on a non-null pointer.
template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const noexcept {
    Release(p);
  }
};

// A pointer freed or unreferenced by `Release`: Owned<GBytes, g_bytes_unref>.
template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

// One reference to a GObject (a web view, a stream, a pixbuf, a JavaScript value, ...).
template <class T>
using Object = Owned<T, g_object_unref>;

// Memory from g_malloc: strings that GLib and WebKit hand over.
using Chars = Owned<char, g_free>;

// Takes over a reference the caller already holds (a "transfer full" result).
template <class T>
Object<T> adopt(T* object) {
  return Object<T>(object);
}

// Adds a reference of its own to `object`.
template <class T>
Object<T> share(T* object) {
  return Object<T>(static_cast<T*>(g_object_ref(object)));
}

// The GError of one call that reports through GError**; frees it.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ~ErrorSlot() { clear(); }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;

  // The slot to pass to the call; an error still held is freed first.
  GError** out() {
    clear();
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  // The error's message; "unknown error" when the call failed without setting one.
  std::string message() const { return error_ ? error_->message : "unknown error"; }

 private:
  void clear() {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }
  GError* error_ = nullptr;
};

}  // namespace tavlo::app::glib
