#pragma once
// Drives scripts/card-stack from a test: the real pcscd with the virtual readers and the card
// simulator, (re)started with the persona and controls a test needs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/card/CardModel.h"
#include "sim/card/Persona.h"
#include "sim/card/TestCerts.h"

namespace dodar::test {

inline std::string personaPath(const std::string& name) {
  return std::string(DODAR_SOURCE_DIR) + "/sim/card/personas/" + name + ".persona";
}

// Runs `card-stack <args>`; returns its exit status.
inline int cardStack(const std::string& args) {
  ::setenv("DODAR_CARD_SIM", DODAR_CARD_SIM, 1);
  ::setenv("DODAR_CARD_WAIT", DODAR_CARD_WAIT, 1);
  const std::string command = std::string(DODAR_SOURCE_DIR) + "/scripts/card-stack " + args;
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string stateDir() {
  const char* dir = std::getenv("DODAR_CARD_STACK_DIR");
  return dir ? dir : "/tmp/dodar-card-stack";
}

inline sim::Persona loadTestPersona(const std::string& name) {
  std::string error;
  auto p = sim::loadPersona(personaPath(name), error);
  if (!p) throw std::runtime_error(error);
  return *p;
}

// The certificates the running simulator serves (same cache directory as card-stack uses).
inline sim::PersonaCerts servedCerts(const sim::Persona& p) { return sim::makePersonaCerts(p, stateDir() + "/pki"); }

}  // namespace dodar::test
