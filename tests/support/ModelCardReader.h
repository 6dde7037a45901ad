#pragma once
// A reader seam over the in-process card model, with the faults pcscd cannot show on demand:
// no service, no reader, an empty reader, a refused session and a transmit that fails at command N.
#include <memory>
#include <string>
#include <vector>

#include "sim/card/CardModel.h"
#include "card/CardReader.h"
#include "sim/card/TestCerts.h"

namespace dodar::test {

class ModelCardReader : public CardReader {
 public:
  explicit ModelCardReader(std::shared_ptr<sim::CardModel> model) : model_(std::move(model)) {}

  std::vector<ReaderInfo> readers{{"Virtual PCD 00 00", true}};
  CardStatus listStatus = CardStatus::ok;
  CardStatus connectStatus = CardStatus::ok;
  std::size_t failAtCommand = 0;  // 1-based; 0: never
  std::vector<Bytes> sent;        // wire bytes of every command that reached the card
  std::string connectedTo;

  sim::CardModel& model() { return *model_; }

  ReaderList listReaders() override {
    if (listStatus != CardStatus::ok) return ReaderList{listStatus, {}};
    return ReaderList{CardStatus::ok, readers};
  }

  ConnectResult connect(const std::string& readerName) override {
    connectedTo = readerName;
    if (connectStatus != CardStatus::ok) return ConnectResult{connectStatus, nullptr};
    model_->powerOn();
    return ConnectResult{CardStatus::ok, std::make_unique<Connection>(*this)};
  }

 private:
  class Connection : public CardConnection {
   public:
    explicit Connection(ModelCardReader& reader) : reader_(reader) {}
    TransmitResult transmit(const CommandApdu& command) override {
      ++count_;
      if (reader_.failAtCommand != 0 && count_ >= reader_.failAtCommand) return TransmitResult{CardStatus::cardRemoved, {}};
      const Bytes wire = command.wire();
      reader_.sent.push_back(wire);
      const Bytes answer = reader_.model_->process(wire);
      return TransmitResult{CardStatus::ok, *ResponseApdu::fromWire(answer)};
    }

   private:
    ModelCardReader& reader_;
    std::size_t count_ = 0;
  };

  std::shared_ptr<sim::CardModel> model_;
};

// Loads a persona shipped with the simulator, with its certificates (cached across test runs).
inline sim::Persona persona(const std::string& file) {
  std::string error;
  auto p = sim::loadPersona(std::string(DODAR_SOURCE_DIR) + "/sim/card/personas/" + file + ".persona", error);
  if (!p) throw std::runtime_error(error);
  return *p;
}

inline sim::PersonaCerts certsFor(const sim::Persona& p) {
  return sim::makePersonaCerts(p, std::string(DODAR_BINARY_DIR) + "/card-test-pki");
}

inline std::shared_ptr<ModelCardReader> readerFor(const std::string& file) {
  const auto p = persona(file);
  const auto certs = certsFor(p);
  return std::make_shared<ModelCardReader>(std::make_shared<sim::CardModel>(p, certs.auth, certs.sign));
}

}  // namespace dodar::test
