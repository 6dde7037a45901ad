#pragma once
// What the screens ask of the application's owner of the work: the card reads and the server
// chains run there, not in a window, so a window may close at any time without touching work in
// flight. One action at a time across the application: while one is live, every request to start
// another is refused.
#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "card/CardData.h"
#include "card/ReaderWatcher.h"
#include "core/Hex.h"
#include "core/SessionState.h"
#include "net/CohortCheck.h"
#include "net/RegistrationChain.h"

class QWidget;

namespace dodar {

// The card flow the read button starts, with the entries the screen holds.
struct CardReadRequest {
  enum class Flow { Sign, User, Cert };
  Flow flow = Flow::Cert;
  std::string pin;                          // the signature PIN (Sign) or the user PIN (Cert)
  std::string birthCode, dueCode, secCode;  // User
};

// What a card read hands to the card screen: the card-face items (registration modes) or none
// (the sign-in, which goes on by itself), and the read buffer.
struct CardRead {
  std::optional<CardFaceData> face;
  Bytes dCert;  // NOLINT(readability-identifier-naming): the screen's member name
};

// The registration as the confirmation screen hears it.
struct RegistrationReport {
  std::function<void(Bytes dCert, Bytes bCert)> cardRead;  // before the registration is sent
  std::function<void(OptText strvemraid, OptText strHash)> ended;
};

class Journeys : public QObject {
  Q_OBJECT

 public:
  enum class Stage { Idle, ReadingCard, SigningIn, CheckingCohort, Registering };

  using QObject::QObject;
  virtual Stage stage() const = 0;
  bool busy() const { return stage() != Stage::Idle; }

  // Runs `action` as soon as the work can start: at once, or, while the application is still
  // loading its card and network engine, once it has (and only while `screen` exists). A press
  // goes through here before it reads the session, which the launch URL fills at that point.
  virtual void whenReady(QObject* screen, std::function<void()> action) {
    (void)screen;
    const std::function<void()> now = std::move(action);
    now();
  }

  // Each returns false and does nothing while another action is live. The callbacks run on the
  // main thread, and only while `screen` exists; the work goes on without it.
  //
  // The read button: the card flow, then in the sign-in the server chain to the participant's page.
  virtual bool readCard(CardReadRequest request, QObject* screen, std::function<void(const CardRead&)> read) = 0;
  // The entry screen's "next": the server's check of the cohort number, then the confirmation
  // screen (confirmed) or a message; ended hands back the screen's mismatch count.
  virtual bool checkCohortNo(CohortCheckInput input, QObject* screen, std::function<void()> confirmed,
                             std::function<void(OptInt qrmissmatch)> ended) = 0;
  // The registration button: the card read for the user-authentication certificate, then the
  // registration to the finish page. While it runs, closing any window only hides it; when it
  // stops, the confirmation screen comes back with its message.
  virtual bool regist(OptText userPinEntry, ConfirmationValues values, QWidget* screen, RegistrationReport report) = 0;

  // Starts following the readers (once; later calls do nothing). Called by the card screen after
  // it has appeared, so that start-up never waits for the card service.
  virtual void watchReaders() {}
  // The readers' latest view; none before the first report.
  virtual std::optional<ReaderView> readerView() const { return std::nullopt; }

 signals:
  void stageChanged(dodar::Journeys::Stage stage);
  void readerViewChanged(const dodar::ReaderView& view);
};

}  // namespace dodar
