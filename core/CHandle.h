#pragma once
// Owners of C library handles: released on every path, copy deleted, move transfers ownership.
//   CHandle<X509_STORE, X509_STORE_free> store(X509_STORE_new());     a pointer handle
//   ValueHandle<SCARDCONTEXT, releaseContext> context;                a handle that is a value
#include <memory>
#include <optional>
#include <utility>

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

// For handles that are plain values, where no value means "none" (0 may be a valid handle).
// Everything the value holds goes with reset() and with a move.
template <class Value, auto Release>
class ValueHandle {
 public:
  ValueHandle() = default;
  explicit ValueHandle(Value value) : value_(std::move(value)) {}
  ~ValueHandle() { reset(); }
  ValueHandle(const ValueHandle&) = delete;
  ValueHandle& operator=(const ValueHandle&) = delete;
  ValueHandle(ValueHandle&& other) noexcept : value_(std::exchange(other.value_, std::nullopt)) {}
  ValueHandle& operator=(ValueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, std::nullopt);
    }
    return *this;
  }

  void reset() noexcept {
    if (value_) Release(*value_);
    value_.reset();
  }
  void reset(Value value) noexcept {
    reset();
    value_ = std::move(value);
  }
  bool valid() const { return value_.has_value(); }
  // Only while valid().
  const Value& get() const { return *value_; }

 private:
  std::optional<Value> value_;
};

}  // namespace dodar
