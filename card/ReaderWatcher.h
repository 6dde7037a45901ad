#pragma once
// What the readers show, followed as it changes: readers plugged in or out, cards put in or
// taken out. The watcher only asks the PC/SC service for reader states; it never connects to a
// card, so it cannot disturb a card read.
#include <functional>
#include <memory>
#include <string>

#include "card/CardReader.h"

namespace dodar {

struct ReaderView {
  enum class State { noReader, noCard, card };
  State state = State::noReader;
  std::string reader;  // the reader the card flows would use; empty without a reader
  bool operator==(const ReaderView&) const = default;
};

// The view of a reader list, with the reader the flows choose (chooseReader). A card that is
// present but cannot be powered counts as no card, as the flows tell it.
ReaderView viewOfReaders(const ReaderList& list);

class ReaderWatcher {
 public:
  virtual ~ReaderWatcher() = default;
};

using ReaderViewChanged = std::function<void(const ReaderView&)>;

// Starts a thread that calls changed with the first view and with every change of it, on that
// thread. No service counts as no reader; the watcher waits for the service to come back and
// follows it again. Destroying the watcher cancels its wait and joins the thread.
std::unique_ptr<ReaderWatcher> watchPcscReaders(ReaderViewChanged changed);

}  // namespace dodar
