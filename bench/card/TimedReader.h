/*
 * Forwards every CardReader call to a wrapped reader and adds the time it took, measured on a
 * steady clock, to the public timing field. Listing readers, connecting and releasing a connection
 * add to setup; each transmit adds to transmit and counts one APDU. A successful connect returns a
 * Connection wrapper that holds a reference to this reader's timing, so the reader must outlive
 * every connection it returns.
 */
#pragma once
// Wraps the real card reader and measures the time spent inside the PC/SC calls: the APDUs
// themselves and the session set-up around them (listing readers, connecting, disconnecting).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "card/CardReader.h"

namespace dodar::bench {

struct CardTiming {
  using Clock = std::chrono::steady_clock;
  std::size_t apdus = 0;
  Clock::duration transmit{};
  Clock::duration setup{};
};

class TimedReader : public CardReader {
 public:
  using Clock = CardTiming::Clock;
  explicit TimedReader(std::shared_ptr<CardReader> inner) : inner_(std::move(inner)) {}
  CardTiming timing;

  ReaderList listReaders() override {
    const auto t0 = Clock::now();
    auto list = inner_->listReaders();
    timing.setup += Clock::now() - t0;
    return list;
  }
  ConnectResult connect(const std::string& name) override {
    const auto t0 = Clock::now();
    auto result = inner_->connect(name);
    timing.setup += Clock::now() - t0;
    // A failed connect leaves a null connection, which is passed back unwrapped.
    if (result.connection) result.connection = std::make_unique<Connection>(std::move(result.connection), timing);
    return result;
  }

 private:
  class Connection : public CardConnection {
   public:
    Connection(std::unique_ptr<CardConnection> inner, CardTiming& timing) : inner_(std::move(inner)), timing_(timing) {}
    ~Connection() override {
      const auto t0 = Clock::now();
      // The inner connection is released inside the timed span, so its teardown is counted as
      // setup.
      inner_.reset();
      timing_.setup += Clock::now() - t0;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    TransmitResult transmit(const CommandApdu& command) override {
      const auto t0 = Clock::now();
      auto r = inner_->transmit(command);
      timing_.transmit += Clock::now() - t0;
      ++timing_.apdus;
      return r;
    }

   private:
    std::unique_ptr<CardConnection> inner_;
    CardTiming& timing_;
  };
  std::shared_ptr<CardReader> inner_;
};

}  // namespace dodar::bench
