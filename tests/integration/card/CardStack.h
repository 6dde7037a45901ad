#pragma once
// Drives scripts/card-stack from a test: the real pcscd with the virtual readers and the card
// simulator, (re)started with the persona and controls a test needs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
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

// VERIFY commands with a PIN the simulator has seen so far (its console shows them as "<pin>").
inline std::size_t pinsSeenByTheCard() {
  std::ifstream in(test::stateDir() + "/sim.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto start = all.rfind("dodar-card-sim: persona");  // this simulator's lines only
  std::size_t count = 0;
  for (auto pos = all.find(" <pin> <", start == std::string::npos ? 0 : start); pos != std::string::npos;
       pos = all.find(" <pin> <", pos + 1))
    ++count;
  return count;
}

// The certificates the running simulator serves (same cache directory as card-stack uses).
inline sim::PersonaCerts servedCerts(const sim::Persona& p) {
  return sim::makePersonaCerts(p, stateDir() + "/pki");
}

}  // namespace dodar::test
