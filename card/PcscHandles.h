#pragma once
// Owners of the PC/SC handles: released on every path, copy deleted, move transfers ownership.
#include <winscard.h>

#include "core/CHandle.h"

namespace dodar {

namespace pcsc_release {
inline void context(SCARDCONTEXT context) noexcept {
  SCardReleaseContext(context);
}
}  // namespace pcsc_release

class PcscContext {
 public:
  // Returns the PC/SC result; the context is valid only on SCARD_S_SUCCESS.
  LONG establish() {
    handle_.reset();
    SCARDCONTEXT context = 0;
    const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rv == SCARD_S_SUCCESS) handle_.reset(context);
    return rv;
  }
  bool valid() const { return handle_.valid(); }
  SCARDCONTEXT get() const { return handle_.valid() ? handle_.get() : 0; }

 private:
  ValueHandle<SCARDCONTEXT, pcsc_release::context> handle_;
};

// A connected card: the handle and the protocol it was connected with, released and cleared
// together.
struct PcscCardSession {
  SCARDHANDLE handle = 0;
  DWORD protocol = 0;
};

namespace pcsc_release {
inline void card(const PcscCardSession& session) noexcept {
  SCardDisconnect(session.handle, SCARD_LEAVE_CARD);
}
}  // namespace pcsc_release

class PcscCardHandle {
 public:
  LONG connect(const PcscContext& context, const char* reader, DWORD shareMode) {
    session_.reset();
    PcscCardSession session;
    const LONG rv =
        SCardConnect(context.get(), reader, shareMode, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &session.handle, &session.protocol);
    if (rv == SCARD_S_SUCCESS) session_.reset(session);
    return rv;
  }
  bool valid() const { return session_.valid(); }
  SCARDHANDLE get() const { return session_.valid() ? session_.get().handle : 0; }
  DWORD protocol() const { return session_.valid() ? session_.get().protocol : 0; }

 private:
  ValueHandle<PcscCardSession, pcsc_release::card> session_;
};

}  // namespace dodar
