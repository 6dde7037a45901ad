#pragma once
// The sign-in after the card read: uploadData → postAuthConfirm → participant documents →
// postCheckRegist → (checkkiyakulog ∥ postCheckBoshiRegist) → participant's page.
#include <functional>
#include <memory>

#include "Hex.h"
#include "HttpTransport.h"
#include "SessionState.h"

namespace dodar {

class SignInChain {
 public:
  // onEnded is posted to the main queue exactly once per uploadData() when the chain stops for any
  // reason (alert shown, silent stop, or the page was opened and terminate requested).
  SignInChain(std::shared_ptr<HttpTransport> transport, std::function<void()> onEnded);
  ~SignInChain();  // safe while requests are in flight: their handlers find the chain gone
  SignInChain(const SignInChain&) = delete;
  SignInChain& operator=(const SignInChain&) = delete;
  SignInChain(SignInChain&&) = delete;
  SignInChain& operator=(SignInChain&&) = delete;

  void uploadData(Bytes bb);  // any thread; returns at once

  // The screen's kept values (thread-safe copies).
  OptText strHash() const;
  OptText strvemraid() const;
  OptText strextentinfo() const;
  OptText strTermflg() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace dodar
