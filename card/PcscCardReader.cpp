/*
 * Implements the reader seam over PC/SC: it maps PC/SC return codes to CardStatus, lists readers
 * with whether each holds a card, opens exclusive card sessions and exchanges APDUs. listReaders
 * and connect each establish a fresh context. A connection keeps its own context alive next to the
 * card handle until it is destroyed. Watching is handed to watchPcscReaders.
 */
#include <winscard.h>

#include <array>
#include <cstring>

#include "card/CardReader.h"
#include "card/PcscHandles.h"
#include "card/ReaderWatcher.h"

namespace dodar {

// The return after the switch covers values outside the enumerators, such as a cast integer.
const char* describe(CardStatus status) {
  switch (status) {
    case CardStatus::ok:
      return "ok";
    case CardStatus::noService:
      return "no smart-card service";
    case CardStatus::noReader:
      return "no reader";
    case CardStatus::noCard:
      return "no card";
    case CardStatus::cardRemoved:
      return "card removed";
    case CardStatus::unresponsive:
      return "card does not answer";
    case CardStatus::readerGone:
      return "reader gone";
    case CardStatus::cardInUse:
      return "card in use by another program";
    case CardStatus::other:
      return "card error";
  }
  return "card error";
}

// Several codes share one outcome: an invalid handle counts as a missing service, and a reset or
// untransacted card counts as removed. Any code not listed gives other.
CardStatus mapPcscResult(long rv) {
  switch (rv) {
    case SCARD_S_SUCCESS:
      return CardStatus::ok;
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_INVALID_HANDLE:
      return CardStatus::noService;
    case SCARD_E_NO_READERS_AVAILABLE:
      return CardStatus::noReader;
    case SCARD_E_NO_SMARTCARD:
      return CardStatus::noCard;
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_NOT_TRANSACTED:
    case SCARD_W_RESET_CARD:
      return CardStatus::cardRemoved;
    case SCARD_W_UNPOWERED_CARD:
    case SCARD_W_UNRESPONSIVE_CARD:
      return CardStatus::unresponsive;
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_READER_UNAVAILABLE:
      return CardStatus::readerGone;
    case SCARD_E_SHARING_VIOLATION:
      return CardStatus::cardInUse;
    default:
      return CardStatus::other;
  }
}

// With readers A (empty) and B (card) this returns B; with both empty it returns A. The pointer is
// valid only while the vector is unchanged.
const ReaderInfo* chooseReader(const std::vector<ReaderInfo>& readers) {
  for (const auto& r : readers)
    if (r.cardPresent) return &r;
  return readers.empty() ? nullptr : &readers.front();
}

namespace {

class PcscConnection final : public CardConnection {
 public:
  PcscConnection(PcscContext context, PcscCardHandle handle) : context_(std::move(context)), handle_(std::move(handle)) {}

  TransmitResult transmit(const CommandApdu& command) override {
    const Bytes wire = command.wire();
    // The request header must match the protocol negotiated at connect: T0 gets the T0 header,
    // anything else the T1 one.
    const SCARD_IO_REQUEST* pci = handle_.protocol() == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    // Holds at least a full short-APDU answer, 256 data bytes plus the two status bytes.
    std::array<BYTE, 258 + 16> buffer{};
    // In: the buffer's capacity; out: the bytes actually received.
    DWORD length = buffer.size();
    const LONG rv =
        SCardTransmit(handle_.get(), pci, wire.data(), static_cast<DWORD>(wire.size()), nullptr, buffer.data(), &length);
    TransmitResult result;
    result.status = mapPcscResult(rv);
    if (!result.ok()) return result;
    // A card pulled mid-APDU can come back as success with no bytes at all.
    auto answer = ResponseApdu::fromWire(std::span<const std::uint8_t>(buffer.data(), length));
    if (!answer) {
      result.status = CardStatus::cardRemoved;
      return result;
    }
    result.answer = std::move(*answer);
    return result;
  }

 private:
  PcscContext context_;  // declared first: the card handle goes before its context
  PcscCardHandle handle_;
};

class PcscCardReader final : public CardReader {
 public:
  ReaderList listReaders() override {
    ReaderList list;
    PcscContext context;
    if (LONG rv = context.establish(); rv != SCARD_S_SUCCESS) {
      list.status = mapPcscResult(rv);
      return list;
    }
    DWORD size = 0;
    // A null buffer asks only for the size needed, terminators included.
    LONG rv = SCardListReaders(context.get(), nullptr, nullptr, &size);
    // A size of zero skips the second call and leaves no readers, which ends as noReader below.
    if (rv == SCARD_S_SUCCESS && size > 0) {
      std::string names(size, '\0');
      rv = SCardListReaders(context.get(), nullptr, names.data(), &size);
      if (rv == SCARD_S_SUCCESS) {
        // A multi-string: names separated by NUL, ended by an empty name.
        for (std::size_t pos = 0; pos < names.size() && names[pos] != '\0';) {
          std::size_t end = names.find('\0', pos);
          if (end == std::string::npos) end = names.size();
          list.readers.push_back(ReaderInfo{names.substr(pos, end - pos), false, false});
          pos = end + 1;
        }
      }
    }
    // Any listing failure discards names gathered so far, so a failed list never carries readers.
    if (rv != SCARD_S_SUCCESS) {
      list.status = mapPcscResult(rv);
      list.readers.clear();
      return list;
    }
    if (list.readers.empty()) {
      list.status = CardStatus::noReader;
      return list;
    }
    std::vector<SCARD_READERSTATE> states(list.readers.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
      std::memset(&states[i], 0, sizeof(SCARD_READERSTATE));
      states[i].szReader = list.readers[i].name.c_str();
      states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // Timeout 0 returns at once. The UNAWARE state makes each entry report the reader's current
    // state rather than wait for a change.
    rv = SCardGetStatusChange(context.get(), 0, states.data(), static_cast<DWORD>(states.size()));
    if (rv == SCARD_S_SUCCESS) {
      for (std::size_t i = 0; i < states.size(); ++i)
        list.readers[i].cardPresent = (states[i].dwEventState & SCARD_STATE_PRESENT) != 0;
    }
    // Without presence information every reader counts as empty, so the first one is chosen.
    return list;
  }

  ConnectResult connect(const std::string& readerName) override {
    ConnectResult result;
    PcscContext context;
    if (LONG rv = context.establish(); rv != SCARD_S_SUCCESS) {
      result.status = mapPcscResult(rv);
      return result;
    }
    PcscCardHandle handle;
    // Exclusive sharing means another program holding the card fails here, mapping to cardInUse.
    if (LONG rv = handle.connect(context, readerName.c_str(), SCARD_SHARE_EXCLUSIVE); rv != SCARD_S_SUCCESS) {
      result.status = mapPcscResult(rv);
      return result;
    }
    result.status = CardStatus::ok;
    // Both owners move into the connection, so the context outlives the card handle.
    result.connection = std::make_unique<PcscConnection>(std::move(context), std::move(handle));
    return result;
  }

  std::unique_ptr<ReaderWatcher> watch(std::function<void(const ReaderView&)> changed) override {
    return watchPcscReaders(std::move(changed));
  }
};

}  // namespace

std::shared_ptr<CardReader> makePcscCardReader() {
  return std::make_shared<PcscCardReader>();
}

}  // namespace dodar
