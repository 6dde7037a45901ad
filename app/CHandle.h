#pragma once
// The owner of one C library handle: released on every path, copy deleted, move transfers
// ownership. CHandle<X509_STORE, X509_STORE_free> store(X509_STORE_new());
#include <memory>

namespace dodar {

template <auto Release>
struct CRelease {
  template <class T>
  void operator()(T* handle) const noexcept {
    if (handle != nullptr) Release(handle);
  }
};

template <class T, auto Release>
using CHandle = std::unique_ptr<T, CRelease<Release>>;

}  // namespace dodar
