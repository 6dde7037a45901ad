#pragma once
// Owners of the PC/SC handles: released on every path, copy deleted, move transfers ownership.
#include <winscard.h>

#include <utility>

namespace dodar {

class PcscContext {
 public:
  PcscContext() = default;
  ~PcscContext() { reset(); }
  PcscContext(const PcscContext&) = delete;
  PcscContext& operator=(const PcscContext&) = delete;
  PcscContext(PcscContext&& other) noexcept
      : context_(std::exchange(other.context_, 0)), valid_(std::exchange(other.valid_, false)) {}
  PcscContext& operator=(PcscContext&& other) noexcept {
    if (this != &other) {
      reset();
      context_ = std::exchange(other.context_, 0);
      valid_ = std::exchange(other.valid_, false);
    }
    return *this;
  }

  // Returns the PC/SC result; the context is valid only on SCARD_S_SUCCESS.
  LONG establish() {
    reset();
    const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
    valid_ = rv == SCARD_S_SUCCESS;
    return rv;
  }
  bool valid() const { return valid_; }
  SCARDCONTEXT get() const { return context_; }

 private:
  void reset() {
    if (valid_) SCardReleaseContext(context_);
    valid_ = false;
    context_ = 0;
  }
  SCARDCONTEXT context_ = 0;
  bool valid_ = false;
};

class PcscCardHandle {
 public:
  PcscCardHandle() = default;
  ~PcscCardHandle() { reset(); }
  PcscCardHandle(const PcscCardHandle&) = delete;
  PcscCardHandle& operator=(const PcscCardHandle&) = delete;
  PcscCardHandle(PcscCardHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, 0)),
        protocol_(std::exchange(other.protocol_, 0)),
        valid_(std::exchange(other.valid_, false)) {}
  PcscCardHandle& operator=(PcscCardHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, 0);
      protocol_ = std::exchange(other.protocol_, 0);
      valid_ = std::exchange(other.valid_, false);
    }
    return *this;
  }

  LONG connect(const PcscContext& context, const char* reader, DWORD shareMode) {
    reset();
    const LONG rv = SCardConnect(context.get(), reader, shareMode, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle_, &protocol_);
    valid_ = rv == SCARD_S_SUCCESS;
    return rv;
  }
  bool valid() const { return valid_; }
  SCARDHANDLE get() const { return handle_; }
  DWORD protocol() const { return protocol_; }

 private:
  void reset() {
    if (valid_) SCardDisconnect(handle_, SCARD_LEAVE_CARD);
    valid_ = false;
    handle_ = 0;
  }
  SCARDHANDLE handle_ = 0;
  DWORD protocol_ = 0;
  bool valid_ = false;
};

}  // namespace dodar
