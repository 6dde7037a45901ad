#pragma once
// The sign-in after the card read: uploadData → postAuthConfirm → participant documents →
// postCheckRegist → (checkkiyakulog ∥ postCheckBoshiRegist) → participant's page.
#include <memory>

#include "core/ChainHost.h"
#include "core/Hex.h"
#include "core/SessionState.h"
#include "net/HttpTransport.h"

namespace dodar {

// How it ends, besides the page: a request whose value is absent (or would inject multipart parts)
// is not sent and counts as that step's unreadable reply; a damaged participant document stops the
// chain without an alert (console "エラー:…"), so no registration check is built from partial data;
// the page waits for both the terms-log and the mother-and-child replies.
class SignInChain {
 public:
  // The host hears every alert, the page, and `ended` once per uploadData() (unless a later one
  // superseded it).
  SignInChain(std::shared_ptr<HttpTransport> transport, std::shared_ptr<ChainHost> host);
  ~SignInChain();  // safe while requests are in flight: their replies find the chain gone
  SignInChain(const SignInChain&) = delete;
  SignInChain& operator=(const SignInChain&) = delete;
  SignInChain(SignInChain&&) = delete;
  SignInChain& operator=(SignInChain&&) = delete;

  // Main thread; returns once the upload is on its way. The attempt reads the session values it
  // is given (those of the press) and hands what it learnt back to the session once the page has
  // opened. Without them, the session's values now.
  void uploadData(Bytes bb, SessionValues session);
  void uploadData(Bytes bb);
  bool running() const;

  // The screen's kept values.
  OptText strHash() const;
  OptText strvemraid() const;
  OptText strextentinfo() const;
  OptText strTermflg() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dodar
