#include "card/CardFlows.h"

#include <algorithm>
#include <memory>

#include "card/Apdu.h"
#include "core/Log.h"
#include "core/Services.h"
#include "core/Text.h"

namespace dodar {
namespace {

const std::string kNoReader = "カードリーダーがセットされているかご確認ください";
const std::string kCardReadFailed = "カードの読み込みに失敗しました";
const std::string kReaderReadFailed = "カードリーダーの読み込みに失敗しました。";
const std::string kCheckCardSet = "カードの読み込みに失敗しました。マイナンバーカードがセットされているか確認してください。";
const std::string kRegistError = "データ登録エラー：result error:";

std::string commError(const char* code) {
  return std::string("カードとの通信に失敗しました（エラーコード：") + code + "）";
}

constexpr std::uint8_t kUserPinRef = 0x98;
constexpr std::uint8_t kSignPinRef = 0x9B;
constexpr std::uint8_t kCurrentFilePinRef = 0x80;
constexpr std::uint16_t kSignCertFile = 0x0001;
constexpr std::uint16_t kAuthCertFile = 0x000A;
constexpr std::uint16_t kUnusedInfoFile = 0x0005;
constexpr std::uint16_t kEntryPinFile = 0x0015;
constexpr std::uint16_t kCardFaceFile = 0x0002;
constexpr std::uint8_t kCertChunks = 16;
constexpr std::size_t kChunkSize = 256;

Bytes utf8Bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// What a flow shows when the card cannot be opened.
struct OpenMessages {
  const std::string* noCard = nullptr;   // always shown
  const std::string* refused = nullptr;  // nullptr: the flow ends silently
};

// Reader lookup and exclusive session: the first reader with a card, else the first reader.
std::unique_ptr<CardConnection> openCard(CardReader& reader, OpenMessages messages) {
  ReaderList list = reader.listReaders();
  const ReaderInfo* chosen = list.status == CardStatus::ok ? chooseReader(list.readers) : nullptr;
  if (!chosen) {
    log("card reader: ", describe(list.status));
    showAlert(kNoReader);
    return nullptr;
  }
  const std::string name = chosen->name;
  logLine(name);
  ConnectResult connected = reader.connect(name);
  switch (connected.status) {
    case CardStatus::ok:
      return std::move(connected.connection);
    case CardStatus::noCard:
    case CardStatus::cardRemoved:
    case CardStatus::unresponsive:
      // A card that cannot be powered, does not answer or was pulled while connecting is no card
      // to read, whatever the mode; only a card held by another program is a refused session.
      if (connected.status != CardStatus::noCard) log("card: ", describe(connected.status));
      showAlert(*messages.noCard);
      return nullptr;
    case CardStatus::noService:
    case CardStatus::noReader:
    case CardStatus::readerGone:
      log("card reader: ", describe(connected.status));
      showAlert(kNoReader);
      return nullptr;
    case CardStatus::other:
      break;
  }
  log("card session refused: ", describe(connected.status));
  if (messages.refused) showAlert(*messages.refused);
  return nullptr;
}

// One exchange: send, log the status text; no value when the transmit itself failed.
std::optional<ResponseApdu> exchange(CardConnection& card, const CommandApdu& command) {
  TransmitResult r = card.transmit(command);
  if (!r.ok()) {
    log("card transmit failed: ", describe(r.status));
    return std::nullopt;
  }
  logLine(statusText(r.answer.sw));
  return std::move(r.answer);
}

// A checked step: 9000 goes on; anything else, a failed transmit included, shows the message.
bool checkedStep(CardConnection& card, const CommandApdu& command, const std::string& failure) {
  auto answer = exchange(card, command);
  if (answer && answer->sw == 0x9000) return true;
  showAlert(failure);
  return false;
}

enum class TriesCheck { verify, declined, locked, failed };

// The tries left, asked without spending one. 63C0 and the "blocked" answers mean none is left; a
// card that answers anything else (no such query, already verified) is verified as before.
TriesCheck checkTries(CardConnection& card, std::uint8_t reference, PinConfirmation& confirm) {
  auto answer = exchange(card, CommandApdu::verify(reference, {}));
  if (!answer) return TriesCheck::failed;
  const StatusMeaning m = decideStatus(answer->sw);
  if (answer->sw == 0x6983 || m.kind == StatusKind::locked || (m.kind == StatusKind::wrongPin && m.triesLeft == 0)) {
    log("result ", statusText(answer->sw));
    return TriesCheck::locked;
  }
  if (m.kind != StatusKind::wrongPin || m.triesLeft != 1) return TriesCheck::verify;
  logLine("暗証番号の残り回数は１回です");
  if (confirm.confirmLastTry()) return TriesCheck::verify;
  logLine("暗証番号を送らずに終了しました");
  return TriesCheck::declined;
}

// The tries check of a PIN from the launch URL; false when the flow ends here (its message, if
// any, shown).
bool triesAllowVerify(CardConnection& card, std::uint8_t reference, PinConfirmation& confirm, const std::string& otherFailure) {
  switch (checkTries(card, reference, confirm)) {
    case TriesCheck::verify:
      return true;
    case TriesCheck::declined:
      return false;
    case TriesCheck::locked:
      showAlert(*verifyAnswerMessage(0x6984, VerifyTarget::pin));
      return false;
    case TriesCheck::failed:
      break;
  }
  showAlert(otherFailure);
  return false;
}

bool verifyStep(CardConnection& card, std::uint8_t reference, const Bytes& pin, VerifyTarget target,
                const std::string& otherFailure) {
  auto answer = exchange(card, CommandApdu::verify(reference, pin));
  if (!answer) {
    showAlert(otherFailure);
    return false;
  }
  if (answer->sw == 0x9000) return true;
  log("result ", statusText(answer->sw));
  showAlert(verifyAnswerMessage(answer->sw, target).value_or(otherFailure));
  return false;
}

// Reads chunks [first, first + count) into buffer (the first chunk of a read replaces its content).
// READ BINARY answers are not checked: past the end of the file they simply add nothing.
bool readChunks(CardConnection& card, Bytes& buffer, std::uint8_t first, std::uint8_t count) {
  for (std::uint8_t i = first; i < first + count; ++i) {
    logLine("- count -");
    logLine(std::to_string(i));
    auto answer = exchange(card, CommandApdu::readBinary(i));
    if (!answer) return false;
    logLine(asciiRendering(answer->data));
    if (i == 0) buffer.clear();
    buffer.insert(buffer.end(), answer->data.begin(), answer->data.end());
  }
  return true;
}

std::optional<Bytes> readCertificateFile(CardConnection& card) {
  logLine("- read binary -");
  Bytes buffer;
  if (!readChunks(card, buffer, 0, kCertChunks)) return std::nullopt;
  logLine("******");
  return buffer;
}

// The card-face file is read whole: a long address pushes later items past the first chunk.
std::optional<Bytes> readCardFaceFile(CardConnection& card) {
  logLine("- read binary -");
  Bytes buffer;
  if (!readChunks(card, buffer, 0, 1)) return std::nullopt;
  if (auto total = cardFaceFileSize(buffer); total && buffer.size() == kChunkSize) {
    const std::size_t chunks = std::min<std::size_t>((*total + kChunkSize - 1) / kChunkSize, kCertChunks);
    if (chunks > 1 && !readChunks(card, buffer, 1, static_cast<std::uint8_t>(chunks - 1))) return std::nullopt;
  }
  logLine("******");
  return buffer;
}

Bytes trimAndLog(const Bytes& dCert) {
  Bytes trimmed = trimReadData(dCert);
  logLine("******");
  logLine(bytesConvertToHexstring(trimmed));
  return trimmed;
}

// A certificate is one DER SEQUENCE whose length fits the bytes read; anything else (nothing read,
// a cut or foreign file) is not handed to the server: it could only refuse it, and the participant
// would be told of a server error where the card could not be read.
bool looksLikeCertificate(const Bytes& bytes) {
  if (bytes.size() < 2 || bytes[0] != 0x30) return false;
  auto length = readBerLength(bytes, 1);
  return length && length->length <= bytes.size() - 1 - length->headerBytes;
}

std::string genderWord(const OptText& code) {
  if (code == "1") return "男性";
  if (code == "2") return "女性";
  return "不明";
}

}  // namespace

PinConfirmation& keepLastTry() {
  class Keep final : public PinConfirmation {
   public:
    bool confirmLastTry() override { return false; }
  };
  static Keep keep;  // stateless
  return keep;
}

std::optional<SignFlowResult> authencationSign(CardReader& reader, const std::string& signPin, PinConfirmation& confirm) {
  auto card = openCard(reader, {&kCardReadFailed, nullptr});
  if (!card) return std::nullopt;

  logLine("- aid -");
  if (!checkedStep(*card, CommandApdu::selectApplication(kPublicAuthAid), commError("001"))) return std::nullopt;
  logLine("- verify -");
  if (!triesAllowVerify(*card, kSignPinRef, confirm, commError("002"))) return std::nullopt;
  if (!verifyStep(*card, kSignPinRef, utf8Bytes(toUpper(signPin)), VerifyTarget::pin, commError("002"))) return std::nullopt;
  logLine("- select -");
  if (!exchange(*card, CommandApdu::selectFile(kSignCertFile))) {
    showAlert(kCardReadFailed);
    return std::nullopt;
  }
  auto dCert = readCertificateFile(*card);
  if (!dCert) {
    showAlert(kCardReadFailed);
    return std::nullopt;
  }
  card.reset();
  trimAndLog(*dCert);

  auto items = findCertificateItems(*dCert);
  if (!items) {
    showAlert(kCardReadFailed);
    return std::nullopt;
  }
  SignFlowResult result;
  result.face.str_name = items->name;
  result.face.str_birth = lastGraphemes(items->birth, 8);
  result.face.str_gender = items->gender;
  result.face.str_address = items->address;
  log("結果");
  logLine(*result.face.str_name);
  logLine(*result.face.str_birth);
  logLine(*result.face.str_gender);
  result.face.str_gender = genderWord(result.face.str_gender);
  logLine(*result.face.str_gender);
  logLine(*result.face.str_address);
  result.dCert = std::move(*dCert);
  return result;
}

std::optional<UserFlowResult> authencationUser(CardReader& reader, const std::string& birthCode, const std::string& dueCode,
                                               const std::string& secCode) {
  const std::string entry = birthCode + dueCode + secCode;  // kept for the session
  auto card = openCard(reader, {&kReaderReadFailed, &kCheckCardSet});
  if (!card) return std::nullopt;

  logLine("- aid -");
  // The application SELECT is not checked; a card without it fails at the next step.
  if (!exchange(*card, CommandApdu::selectApplication(kInputSupportAid))) {
    showAlert(kCheckCardSet);
    return std::nullopt;
  }
  if (!checkedStep(*card, CommandApdu::selectFile(kUnusedInfoFile), commError("101"))) return std::nullopt;
  if (!checkedStep(*card, CommandApdu::readBinary(0), commError("102"))) return std::nullopt;
  if (!checkedStep(*card, CommandApdu::selectFile(kEntryPinFile), commError("103"))) return std::nullopt;
  logLine("- verify -");
  if (!verifyStep(*card, kCurrentFilePinRef, utf8Bytes(entry), VerifyTarget::combinedEntry, commError("104")))
    return std::nullopt;
  logLine("- select -");
  if (!checkedStep(*card, CommandApdu::selectFile(kCardFaceFile), commError("105"))) return std::nullopt;
  auto dCert = readCardFaceFile(*card);
  if (!dCert) {
    showAlert(kCheckCardSet);
    return std::nullopt;
  }
  card.reset();
  const Bytes trimmed = trimAndLog(*dCert);

  auto face = get4Info(trimmed);
  if (!face) {
    showAlert(kCheckCardSet);
    return std::nullopt;
  }
  return UserFlowResult{std::move(*face), std::move(*dCert)};
}

std::optional<CertFlowResult> authencationCert(CardReader& reader, const std::string& userPin, PinConfirmation& confirm) {
  auto card = openCard(reader, {&kCardReadFailed, nullptr});
  if (!card) return std::nullopt;

  logLine("- aid -");
  if (!checkedStep(*card, CommandApdu::selectApplication(kPublicAuthAid), commError("303"))) return std::nullopt;
  logLine("- verify -");
  if (!triesAllowVerify(*card, kUserPinRef, confirm, commError("304"))) return std::nullopt;
  if (!verifyStep(*card, kUserPinRef, utf8Bytes(userPin), VerifyTarget::pin, commError("304"))) return std::nullopt;
  logLine("- select -");
  if (!checkedStep(*card, CommandApdu::selectFile(kAuthCertFile), commError("305"))) return std::nullopt;
  auto dCert = readCertificateFile(*card);
  card.reset();
  if (!dCert) {
    showAlert(kCardReadFailed);
    return std::nullopt;
  }
  Bytes certificate = trimAndLog(*dCert);
  if (!looksLikeCertificate(certificate)) {
    logLine("card data is not a certificate");
    showAlert(kCardReadFailed);
    return std::nullopt;
  }
  return CertFlowResult{std::move(certificate), std::move(*dCert)};
}

// NOLINTNEXTLINE(readability-identifier-naming): the system's own parameter name.
std::optional<CertFlowResult> readVAVUser(CardReader& reader, const OptText& str_pin_user, PinConfirmation& confirm) {
  auto card = openCard(reader, {&kRegistError, nullptr});
  if (!card) return std::nullopt;

  // Every end after the card was opened is told to the participant (a card that stops answering,
  // a rejected PIN, a refused certificate file): otherwise the press of the registration button
  // would seem to do nothing, and the participant would press again.
  logLine("- aid -");
  if (!exchange(*card, CommandApdu::selectApplication(kPublicAuthAid))) {
    showAlert(kRegistError);
    return std::nullopt;
  }
  logLine("- verify -");
  if (!str_pin_user) {
    logLine("暗証番号が異なります");
    showAlert(kRegistError);
    return std::nullopt;
  }
  if (!triesAllowVerify(*card, kUserPinRef, confirm, kRegistError)) return std::nullopt;
  auto verified = exchange(*card, CommandApdu::verify(kUserPinRef, utf8Bytes(firstGraphemes(*str_pin_user, 4))));
  if (!verified) {
    showAlert(kRegistError);
    return std::nullopt;
  }
  if (verified->sw != 0x9000) {
    log("result ", statusText(verified->sw));
    logLine("暗証番号が異なります");
    // Told as the sign-in tells it: seeing nothing, the participant would press again with the
    // same PIN from the launch URL and lock the card within three presses.
    showAlert(verifyAnswerMessage(verified->sw, VerifyTarget::pin).value_or(kRegistError));
    return std::nullopt;
  }
  logLine("- select -");
  auto selected = exchange(*card, CommandApdu::selectFile(kAuthCertFile));
  if (!selected) {
    showAlert(kRegistError);
    return std::nullopt;
  }
  if (selected->sw != 0x9000) {
    logLine(commError("ERR-006"));
    showAlert(commError("ERR-006"));  // the registration would otherwise end without a word
    return std::nullopt;
  }
  auto dCert = readCertificateFile(*card);
  card.reset();
  if (!dCert) {
    showAlert(kRegistError);
    return std::nullopt;
  }
  Bytes certificate = trimAndLog(*dCert);
  if (!looksLikeCertificate(certificate)) {
    logLine("card data is not a certificate");
    showAlert(kRegistError);
    return std::nullopt;
  }
  return CertFlowResult{std::move(certificate), std::move(*dCert)};
}

}  // namespace dodar
