#include "card/ReaderWatcher.h"

#include <winscard.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "card/PcscHandles.h"
#include "core/Log.h"

namespace dodar {

// A reader that cannot watch ignores the callback; watchers that can take it over by value.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::unique_ptr<ReaderWatcher> CardReader::watch(std::function<void(const ReaderView&)>) {
  return nullptr;
}

ReaderView viewOfReaders(const ReaderList& list) {
  const ReaderInfo* chosen = list.status == CardStatus::ok ? chooseReader(list.readers) : nullptr;
  if (chosen == nullptr) return {};
  const bool card = chosen->cardPresent && !chosen->cardMute;
  return ReaderView{card ? ReaderView::State::card : ReaderView::State::noCard, chosen->name};
}

namespace {

// pcsc-lite's pseudo reader whose state changes when a reader is added or removed.
constexpr const char* kPnpNotification = "\\\\?PnP?\\Notification";
// A bound on each wait: SCardCancel wakes a wait in progress, but one that is just being entered
// when the application ends would otherwise never return.
constexpr DWORD kWaitMs = 1000;
// While the service is down there is nothing to wait on but time.
constexpr auto kServiceRetry = std::chrono::milliseconds(500);

bool serviceLost(LONG rv) {
  return mapPcscResult(rv) == CardStatus::noService || rv == SCARD_F_COMM_ERROR || rv == SCARD_E_NO_SERVICE;
}

std::vector<std::string> readerNames(const PcscContext& context, LONG& rv) {
  std::vector<std::string> out;
  DWORD size = 0;
  rv = SCardListReaders(context.get(), nullptr, nullptr, &size);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) {
    rv = SCARD_S_SUCCESS;
    return out;
  }
  if (rv != SCARD_S_SUCCESS || size == 0) return out;
  std::string names(size, '\0');
  rv = SCardListReaders(context.get(), nullptr, names.data(), &size);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) {
    rv = SCARD_S_SUCCESS;
    return out;
  }
  if (rv != SCARD_S_SUCCESS) return out;
  for (std::size_t pos = 0; pos < names.size() && names[pos] != '\0';) {
    std::size_t end = names.find('\0', pos);
    if (end == std::string::npos) end = names.size();
    out.push_back(names.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

class PcscReaderWatcher final : public ReaderWatcher {
 public:
  explicit PcscReaderWatcher(ReaderViewChanged changed) : changed_(std::move(changed)), thread_([this] { run(); }) {}

  ~PcscReaderWatcher() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (context_ != nullptr) SCardCancel(context_->get());
    }
    wake_.notify_all();
    thread_.join();
  }
  PcscReaderWatcher(const PcscReaderWatcher&) = delete;
  PcscReaderWatcher& operator=(const PcscReaderWatcher&) = delete;

 private:
  void run() {
    while (!stopping()) {
      PcscContext context;
      if (const LONG rv = context.establish(); rv != SCARD_S_SUCCESS) {
        report(ReaderView{});
        pause();
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        context_ = &context;
      }
      follow(context);
      {
        // Before the context is released: a cancel must not reach a released context.
        std::lock_guard lock(mutex_);
        context_ = nullptr;
      }
      if (!stopping()) log("card reader watch: service lost; waiting for it");
    }
  }

  // Follows the readers until the service goes away or the watcher stops.
  void follow(const PcscContext& context) {
    std::vector<std::string> names;
    std::vector<SCARD_READERSTATE> states;
    bool relist = true;
    while (!stopping()) {
      if (relist) {
        LONG rv = SCARD_S_SUCCESS;
        names = readerNames(context, rv);
        if (rv != SCARD_S_SUCCESS) {
          if (serviceLost(rv)) {
            report(ReaderView{});
            pause();
            return;
          }
          pause();
          continue;
        }
        states.assign(names.size() + 1, SCARD_READERSTATE{});
        for (std::size_t i = 0; i < names.size(); ++i) {
          states[i].szReader = names[i].c_str();
          states[i].dwCurrentState = SCARD_STATE_UNAWARE;
        }
        // pcsc-lite compares the reader count in the high word: a reader added or removed since
        // the list was taken ends the wait at once.
        states.back().szReader = kPnpNotification;
        states.back().dwCurrentState = static_cast<DWORD>(names.size() << 16);
        relist = false;
        if (names.empty()) report(ReaderView{});
      }
      const LONG rv = SCardGetStatusChange(context.get(), kWaitMs, states.data(), static_cast<DWORD>(states.size()));
      if (rv == SCARD_E_TIMEOUT || rv == SCARD_E_CANCELLED) continue;
      if (rv == SCARD_E_UNKNOWN_READER || rv == SCARD_E_READER_UNAVAILABLE) {
        relist = true;
        continue;
      }
      if (rv != SCARD_S_SUCCESS) {
        if (serviceLost(rv)) {
          report(ReaderView{});
          return;
        }
        pause();
        relist = true;
        continue;
      }
      ReaderList list;
      for (std::size_t i = 0; i < states.size(); ++i) {
        const DWORD event = states[i].dwEventState;
        states[i].dwCurrentState = event & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        if (i + 1 == states.size()) {
          if ((event & SCARD_STATE_CHANGED) != 0) relist = true;
          continue;
        }
        if ((event & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE)) != 0) relist = true;
        list.readers.push_back(ReaderInfo{names[i], (event & SCARD_STATE_PRESENT) != 0, (event & SCARD_STATE_MUTE) != 0});
      }
      // After a change of the reader list the next wait brings the fresh states at once.
      if (!relist) report(viewOfReaders(list));
    }
  }

  void report(const ReaderView& view) {
    if (last_ && *last_ == view) return;
    last_ = view;
    if (changed_) changed_(view);
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void pause() {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, kServiceRetry, [this] { return stopping_; });
  }

  const ReaderViewChanged changed_;
  std::optional<ReaderView> last_;  // the watcher thread's own
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  const PcscContext* context_ = nullptr;  // the context the thread waits on, while it exists
  std::thread thread_;                    // last: starts after the members it uses exist
};

}  // namespace

std::unique_ptr<ReaderWatcher> watchPcscReaders(ReaderViewChanged changed) {
  return std::make_unique<PcscReaderWatcher>(std::move(changed));
}

}  // namespace dodar
