#include "card/CardFlows.h"

#include <algorithm>
#include <memory>
#include <span>

#include "card/Apdu.h"
#include "core/Log.h"
#include "core/Text.h"

namespace dodar {
namespace {

const std::string kNoReader = "カードリーダーがセットされているかご確認ください";
const std::string kCardReadFailed = "カードの読み込みに失敗しました";
const std::string kReaderReadFailed = "カードリーダーの読み込みに失敗しました。";
const std::string kCheckCardSet = "カードの読み込みに失敗しました。マイナンバーカードがセットされているか確認してください。";
const std::string kRegistError = "データ登録エラー：result error:";
const std::string kNotMyNumberCard =
    "マイナンバーカードを確認できませんでした。カードリーダーにマイナンバーカードがセットされているかご確認ください。";
const std::string kCardInUse =
    "カードが他のアプリケーションで使用されています。カードを使っている他のアプリケーションを終了してから、もう一度お試しください"
    "。";
const std::string kNoSignPin = "署名用電子証明書の暗証番号を受け取れませんでした。ポータルの画面からもう一度操作してください。";
const std::string kNoUserPin =
    "利用者証明用電子証明書の暗証番号を受け取れませんでした。ポータルの画面からもう一度操作してください。";
const std::string kNoEntry = "入力欄①②③の入力情報を受け取れませんでした。ポータルの画面からもう一度操作してください。";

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

constexpr const char* kConnect = "connect";
constexpr const char* kSelectApplication = "select application";
constexpr const char* kVerify = "verify";
constexpr const char* kSelectFile = "select file";
constexpr const char* kReadBinary = "read binary";
constexpr const char* kCardData = "card data";

CardFailure failure(CardFailureKind kind, const char* step, std::optional<std::string> message, std::uint16_t sw = 0,
                    int triesLeft = 0) {
  return CardFailure{kind, step, sw, triesLeft, std::move(message)};
}

// What a flow tells when the card cannot be opened.
struct OpenMessages {
  std::string noCard;
  std::optional<std::string> refused;  // no value: the flow ends silently
};

// Reader lookup and exclusive session: the first reader with a card, else the first reader.
CardOutcome<std::unique_ptr<CardConnection>> openCard(CardReader& reader, const OpenMessages& messages) {
  ReaderList list = reader.listReaders();
  const ReaderInfo* chosen = list.status == CardStatus::ok ? chooseReader(list.readers) : nullptr;
  if (!chosen) {
    log("card reader: ", describe(list.status));
    return failure(CardFailureKind::noReader, kConnect, kNoReader);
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
      return failure(CardFailureKind::noCard, kConnect, messages.noCard);
    case CardStatus::noService:
    case CardStatus::noReader:
    case CardStatus::readerGone:
      log("card reader: ", describe(connected.status));
      return failure(CardFailureKind::noReader, kConnect, kNoReader);
    case CardStatus::cardInUse:
      log("card session refused: ", describe(connected.status));
      return failure(CardFailureKind::sessionRefused, kConnect, kCardInUse);
    case CardStatus::other:
      break;
  }
  log("card session refused: ", describe(connected.status));
  return failure(CardFailureKind::sessionRefused, kConnect, messages.refused);
}

// One exchange: send, log the status text; a failed transmit ends the flow at `step` with `message`.
CardOutcome<ResponseApdu> exchange(CardConnection& card, const CommandApdu& command, const char* step,
                                   const std::string& message) {
  TransmitResult r = card.transmit(command);
  if (!r.ok()) {
    log("card transmit failed: ", describe(r.status));
    return failure(CardFailureKind::transmitFailed, step, message);
  }
  logLine(statusText(r.answer.sw));
  return std::move(r.answer);
}

// A checked step: 9000 goes on (no value); anything else, a failed transmit included, ends the
// flow with `message`.
std::optional<CardFailure> checkedStep(CardConnection& card, const CommandApdu& command, const char* step,
                                       const std::string& message) {
  auto answer = exchange(card, command, step, message);
  if (!answer) return answer.failure();
  if (answer->sw == 0x9000) return std::nullopt;
  return failure(CardFailureKind::statusWord, step, message, answer->sw);
}

// The application's SELECT: a card that refuses it is not the one the secrets belong to.
std::optional<CardFailure> selectApplication(CardConnection& card, std::span<const std::uint8_t> aid,
                                             const std::string& transmitMessage, const std::string& refusedMessage) {
  auto answer = exchange(card, CommandApdu::selectApplication(aid), kSelectApplication, transmitMessage);
  if (!answer) return answer.failure();
  if (answer->sw == 0x9000) return std::nullopt;
  logLine("card is not an Individual Number Card (application refused)");
  return failure(CardFailureKind::wrongCard, kSelectApplication, refusedMessage, answer->sw);
}

// A secret that can go to the card: empty is none, and a short command carries at most 255 bytes
// (a cut secret would only spend a try).
bool usableSecret(const std::string& secret) {
  return !secret.empty() && secret.size() <= 255;
}

CardFailure noEntry(const std::string& message) {
  logLine("no secret to send; nothing sent to the card");
  return failure(CardFailureKind::noPinEntry, kVerify, message);
}

// The end of a VERIFY that was answered `sw` (not 9000): the tries left or the lock with the
// table's message where it has one, else the flow's VERIFY error message.
CardFailure verifyFailure(std::uint16_t sw, VerifyTarget target, const std::string& otherFailure) {
  // The try just spent was the last one (63C0), or the PIN is blocked: the card is locked now.
  if (sw == 0x63C0 || sw == 0x6983 || sw == 0x6984) {
    return failure(CardFailureKind::pinLocked, kVerify, verifyAnswerMessage(0x6984, target), sw);
  }
  const StatusMeaning m = decideStatus(sw);
  const CardFailureKind kind = m.kind == StatusKind::wrongPin ? CardFailureKind::wrongPin
                               : m.kind == StatusKind::locked ? CardFailureKind::pinLocked
                                                              : CardFailureKind::statusWord;
  return failure(kind, kVerify, verifyAnswerMessage(sw, target).value_or(otherFailure), sw, m.triesLeft);
}

// The tries left of a secret from the launch URL, asked without spending one; no value when the
// secret may be sent. 63C0 and the "blocked" answers mean none is left; 6A88 means the card has no
// such PIN, so the secret does not belong there; a card that answers anything else (no such
// query, already verified) is verified as before.
std::optional<CardFailure> checkTries(CardConnection& card, std::uint8_t reference, PinConfirmation& confirm, VerifyTarget target,
                                      const std::string& otherFailure, const std::string& wrongCard) {
  auto answer = exchange(card, CommandApdu::verify(reference, {}), kVerify, otherFailure);
  if (!answer) return answer.failure();
  const std::uint16_t sw = answer->sw;
  const StatusMeaning m = decideStatus(sw);
  if (sw == 0x6983 || m.kind == StatusKind::locked || (m.kind == StatusKind::wrongPin && m.triesLeft == 0)) {
    log("result ", statusText(sw));
    return failure(CardFailureKind::pinLocked, kVerify, verifyAnswerMessage(0x6984, target), sw);
  }
  if (sw == 0x6A88) {
    log("result ", statusText(sw));
    logLine("card has no such PIN; nothing sent");
    return failure(CardFailureKind::wrongCard, kVerify, wrongCard, sw);
  }
  if (m.kind != StatusKind::wrongPin || m.triesLeft != 1) return std::nullopt;
  logLine("暗証番号の残り回数は１回です");
  if (confirm.confirmLastTry()) return std::nullopt;
  logLine("暗証番号を送らずに終了しました");
  // The participant chose to stop: nothing to tell.
  return failure(CardFailureKind::lastTryKept, kVerify, std::nullopt, sw, m.triesLeft);
}

std::optional<CardFailure> verifyStep(CardConnection& card, std::uint8_t reference, const Bytes& pin, VerifyTarget target,
                                      const std::string& otherFailure) {
  auto answer = exchange(card, CommandApdu::verify(reference, pin), kVerify, otherFailure);
  if (!answer) return answer.failure();
  if (answer->sw == 0x9000) return std::nullopt;
  log("result ", statusText(answer->sw));
  return verifyFailure(answer->sw, target, otherFailure);
}

// Reads chunks [first, first + count) into buffer (the first chunk of a read replaces its content).
// READ BINARY answers are not checked: past the end of the file they simply add nothing. Only a
// failed transmit ends the read, with `message`.
std::optional<CardFailure> readChunks(CardConnection& card, Bytes& buffer, std::uint8_t first, std::uint8_t count,
                                      const std::string& message) {
  for (std::uint8_t i = first; i < first + count; ++i) {
    logLine("- count -");
    logLine(std::to_string(i));
    auto answer = exchange(card, CommandApdu::readBinary(i), kReadBinary, message);
    if (!answer) return answer.failure();
    logLine(asciiRendering(answer->data));
    if (i == 0) buffer.clear();
    buffer.insert(buffer.end(), answer->data.begin(), answer->data.end());
  }
  return std::nullopt;
}

CardOutcome<Bytes> readCertificateFile(CardConnection& card, const std::string& message) {
  logLine("- read binary -");
  Bytes buffer;
  if (auto failed = readChunks(card, buffer, 0, kCertChunks, message)) return *failed;
  logLine("******");
  return buffer;
}

// The card-face file is read whole: a long address pushes later items past the first chunk.
CardOutcome<Bytes> readCardFaceFile(CardConnection& card, const std::string& message) {
  logLine("- read binary -");
  Bytes buffer;
  if (auto failed = readChunks(card, buffer, 0, 1, message)) return *failed;
  if (auto total = cardFaceFileSize(buffer); total && buffer.size() == kChunkSize) {
    const std::size_t chunks = std::min<std::size_t>((*total + kChunkSize - 1) / kChunkSize, kCertChunks);
    if (chunks > 1) {
      if (auto failed = readChunks(card, buffer, 1, static_cast<std::uint8_t>(chunks - 1), message)) return *failed;
    }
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

CardOutcome<SignFlowResult> authencationSign(CardReader& reader, const std::string& signPin, PinConfirmation& confirm) {
  if (!usableSecret(signPin)) return noEntry(kNoSignPin);
  auto opened = openCard(reader, {kCardReadFailed, std::nullopt});
  if (!opened) return opened.failure();
  std::unique_ptr<CardConnection> card = std::move(*opened);

  logLine("- aid -");
  if (auto failed = selectApplication(*card, kPublicAuthAid, commError("001"), commError("001"))) return *failed;
  logLine("- verify -");
  if (auto failed = checkTries(*card, kSignPinRef, confirm, VerifyTarget::pin, commError("002"), kNotMyNumberCard))
    return *failed;
  if (auto failed = verifyStep(*card, kSignPinRef, utf8Bytes(toUpper(signPin)), VerifyTarget::pin, commError("002")))
    return *failed;
  logLine("- select -");
  // The certificate file's SELECT is not checked: a refused one leaves nothing to read.
  if (auto selected = exchange(*card, CommandApdu::selectFile(kSignCertFile), kSelectFile, kCardReadFailed); !selected)
    return selected.failure();
  auto dCert = readCertificateFile(*card, kCardReadFailed);
  if (!dCert) return dCert.failure();
  card.reset();
  trimAndLog(*dCert);

  auto items = findCertificateItems(*dCert);
  if (!items) return failure(CardFailureKind::unreadableData, kCardData, kCardReadFailed);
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

CardOutcome<UserFlowResult> authencationUser(CardReader& reader, const std::string& birthCode, const std::string& dueCode,
                                             const std::string& secCode, PinConfirmation& confirm) {
  // Each of the three fields is part of the one secret: without one of them the card can only
  // count a wrong try.
  if (birthCode.empty() || dueCode.empty() || secCode.empty()) return noEntry(kNoEntry);
  const std::string entry = birthCode + dueCode + secCode;  // kept for the session
  if (!usableSecret(entry)) return noEntry(kNoEntry);
  auto opened = openCard(reader, {kReaderReadFailed, kCheckCardSet});
  if (!opened) return opened.failure();
  std::unique_ptr<CardConnection> card = std::move(*opened);

  logLine("- aid -");
  if (auto failed = selectApplication(*card, kInputSupportAid, kCheckCardSet, kCheckCardSet)) return *failed;
  if (auto failed = checkedStep(*card, CommandApdu::selectFile(kUnusedInfoFile), kSelectFile, commError("101"))) return *failed;
  if (auto failed = checkedStep(*card, CommandApdu::readBinary(0), kReadBinary, commError("102"))) return *failed;
  if (auto failed = checkedStep(*card, CommandApdu::selectFile(kEntryPinFile), kSelectFile, commError("103"))) return *failed;
  logLine("- verify -");
  if (auto failed = checkTries(*card, kCurrentFilePinRef, confirm, VerifyTarget::combinedEntry, commError("104"), kCheckCardSet))
    return *failed;
  if (auto failed = verifyStep(*card, kCurrentFilePinRef, utf8Bytes(entry), VerifyTarget::combinedEntry, commError("104")))
    return *failed;
  logLine("- select -");
  if (auto failed = checkedStep(*card, CommandApdu::selectFile(kCardFaceFile), kSelectFile, commError("105"))) return *failed;
  auto dCert = readCardFaceFile(*card, kCheckCardSet);
  if (!dCert) return dCert.failure();
  card.reset();
  const Bytes trimmed = trimAndLog(*dCert);

  auto face = get4Info(trimmed);
  if (!face) return failure(CardFailureKind::unreadableData, kCardData, kCheckCardSet);
  return UserFlowResult{std::move(*face), std::move(*dCert)};
}

CardOutcome<CertFlowResult> authencationCert(CardReader& reader, const std::string& userPin, PinConfirmation& confirm) {
  if (!usableSecret(userPin)) return noEntry(kNoUserPin);
  auto opened = openCard(reader, {kCardReadFailed, std::nullopt});
  if (!opened) return opened.failure();
  std::unique_ptr<CardConnection> card = std::move(*opened);

  logLine("- aid -");
  if (auto failed = selectApplication(*card, kPublicAuthAid, commError("303"), commError("303"))) return *failed;
  logLine("- verify -");
  if (auto failed = checkTries(*card, kUserPinRef, confirm, VerifyTarget::pin, commError("304"), kNotMyNumberCard))
    return *failed;
  if (auto failed = verifyStep(*card, kUserPinRef, utf8Bytes(userPin), VerifyTarget::pin, commError("304"))) return *failed;
  logLine("- select -");
  if (auto failed = checkedStep(*card, CommandApdu::selectFile(kAuthCertFile), kSelectFile, commError("305"))) return *failed;
  auto dCert = readCertificateFile(*card, kCardReadFailed);
  card.reset();
  if (!dCert) return dCert.failure();
  Bytes certificate = trimAndLog(*dCert);
  if (!looksLikeCertificate(certificate)) {
    logLine("card data is not a certificate");
    return failure(CardFailureKind::notCertificate, kCardData, kCardReadFailed);
  }
  return CertFlowResult{std::move(certificate), std::move(*dCert)};
}

// NOLINTNEXTLINE(readability-identifier-naming): the system's own parameter name.
CardOutcome<CertFlowResult> readVAVUser(CardReader& reader, const OptText& str_pin_user, PinConfirmation& confirm) {
  const std::string pin = str_pin_user ? firstGraphemes(*str_pin_user, 4) : std::string();
  if (!usableSecret(pin)) {
    logLine("暗証番号が異なります");
    return noEntry(kRegistError);
  }
  auto opened = openCard(reader, {kRegistError, std::nullopt});
  if (!opened) return opened.failure();
  std::unique_ptr<CardConnection> card = std::move(*opened);

  // Every end after the card was opened has a message (a card that stops answering, a rejected
  // PIN, a refused certificate file): otherwise the press of the registration button would seem
  // to do nothing, and the participant would press again.
  logLine("- aid -");
  if (auto failed = selectApplication(*card, kPublicAuthAid, kRegistError, kNotMyNumberCard)) return *failed;
  logLine("- verify -");
  if (auto failed = checkTries(*card, kUserPinRef, confirm, VerifyTarget::pin, kRegistError, kNotMyNumberCard)) return *failed;
  auto verified = exchange(*card, CommandApdu::verify(kUserPinRef, utf8Bytes(pin)), kVerify, kRegistError);
  if (!verified) return verified.failure();
  if (verified->sw != 0x9000) {
    log("result ", statusText(verified->sw));
    logLine("暗証番号が異なります");
    // Told as the sign-in tells it: seeing nothing, the participant would press again with the
    // same PIN from the launch URL and lock the card within three presses.
    return verifyFailure(verified->sw, VerifyTarget::pin, kRegistError);
  }
  logLine("- select -");
  auto selected = exchange(*card, CommandApdu::selectFile(kAuthCertFile), kSelectFile, kRegistError);
  if (!selected) return selected.failure();
  if (selected->sw != 0x9000) {
    logLine(commError("ERR-006"));
    // Told: the registration would otherwise end without a word.
    return failure(CardFailureKind::statusWord, kSelectFile, commError("ERR-006"), selected->sw);
  }
  auto dCert = readCertificateFile(*card, kRegistError);
  card.reset();
  if (!dCert) return dCert.failure();
  Bytes certificate = trimAndLog(*dCert);
  if (!looksLikeCertificate(certificate)) {
    logLine("card data is not a certificate");
    return failure(CardFailureKind::notCertificate, kCardData, kRegistError);
  }
  return CertFlowResult{std::move(certificate), std::move(*dCert)};
}

const char* describe(CardFailureKind kind) {
  switch (kind) {
    case CardFailureKind::noReader:
      return "no reader";
    case CardFailureKind::noCard:
      return "no card";
    case CardFailureKind::sessionRefused:
      return "session refused";
    case CardFailureKind::wrongCard:
      return "not an Individual Number Card";
    case CardFailureKind::statusWord:
      return "status word";
    case CardFailureKind::transmitFailed:
      return "transmit failed";
    case CardFailureKind::wrongPin:
      return "wrong PIN";
    case CardFailureKind::pinLocked:
      return "PIN locked";
    case CardFailureKind::lastTryKept:
      return "last try kept";
    case CardFailureKind::noPinEntry:
      return "no PIN entry";
    case CardFailureKind::secretRejected:
      return "secret rejected before";
    case CardFailureKind::notCertificate:
      return "not a certificate";
    case CardFailureKind::unreadableData:
      return "unreadable card data";
  }
  return "unknown";
}

}  // namespace dodar
