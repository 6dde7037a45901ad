#pragma once
// The reader seam: list the readers, connect exclusively to the card in one, exchange APDUs.
// The real implementation talks to the PC/SC service; tests put a card model behind it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/Apdu.h"

namespace dodar {

// The few outcomes a flow can act on; every PC/SC return code maps to one of them.
enum class CardStatus {
  ok,
  noService,     // no smart-card service running
  noReader,      // no reader attached
  noCard,        // the reader is empty
  cardRemoved,   // the card went away (or answered nothing) during the session
  unresponsive,  // the card is in the reader but cannot be powered or does not answer
  readerGone,    // the reader was unplugged or became unavailable
  cardInUse,     // another program holds the card exclusively
  other,         // anything else
};

const char* describe(CardStatus status);

// Maps a PC/SC return code (LONG) to an outcome.
CardStatus mapPcscResult(long rv);

struct ReaderInfo {
  std::string name;
  bool cardPresent = false;
  bool cardMute = false;  // present but cannot be powered (only the reader watcher fills it)
};

struct ReaderList {
  CardStatus status = CardStatus::ok;
  std::vector<ReaderInfo> readers;
};

struct TransmitResult {
  CardStatus status = CardStatus::other;
  ResponseApdu answer;
  bool ok() const { return status == CardStatus::ok; }
};

// An exclusive session with one card; ends when destroyed.
class CardConnection {
 public:
  virtual ~CardConnection() = default;
  // A transmit that brings back fewer than the two status bytes counts as a removed card.
  virtual TransmitResult transmit(const CommandApdu& command) = 0;
};

struct ConnectResult {
  CardStatus status = CardStatus::other;
  std::unique_ptr<CardConnection> connection;
};

class ReaderWatcher;
struct ReaderView;

class CardReader {
 public:
  virtual ~CardReader() = default;
  virtual ReaderList listReaders() = 0;
  virtual ConnectResult connect(const std::string& readerName) = 0;
  // Follows the readers' view (see ReaderWatcher.h); no watcher where the reader cannot be watched.
  virtual std::unique_ptr<ReaderWatcher> watch(std::function<void(const ReaderView&)> changed);
};

// The first reader that holds a card, else the first reader; nullptr for an empty list.
const ReaderInfo* chooseReader(const std::vector<ReaderInfo>& readers);

std::shared_ptr<CardReader> makePcscCardReader();

}  // namespace dodar
