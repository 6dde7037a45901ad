// dodar-server-sim: the three HTTPS test servers as a process. Prints the chosen ports as one JSON
// line on stdout, then serves until SIGINT/SIGTERM, a POST to the control port's /shutdown, or the
// end of its lifetime.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <string>
#include <thread>

#include "sim/servers/ServerSim.h"

namespace {

// Written to stderr, both for --help and after any rejected argument.
void usage() {
  std::cerr << "usage: dodar-server-sim [--rurez-port N] [--dodar-port N] [--boshi-port N] [--control-port N|-1]\n"
               "         [--pki DIR] [--cert server|wronghost|untrusted|FILE.pem] [--fixtures FILE]\n"
               "         [--record FILE.jsonl] [--scenario PATH=JSON]... [--latency-ms N] [--lifetime-s N]\n"
               "         [--no-host-check] [--quiet]\n"
               "Ports default to 28441/28442/28443 (0: ephemeral); the control port (plain HTTP) to 0.\n";
}

}  // namespace

int main(int argc, char** argv) {
  using dodar::sim::CertChoice;
  dodar::sim::ServerSimOptions options;
  // The process defaults differ from ServerSimOptions: fixed ports, an ephemeral control port, a
  // 30-minute lifetime and a line for every request.
  options.rurezPort = 28441;
  options.dodarPort = 28442;
  options.boshiPort = 28443;
  options.controlPort = 0;
  options.lifetime = std::chrono::seconds(1800);
  options.verbose = true;
  // Scenarios are only collected here, because setScenario needs a running ServerSim; they are
  // applied right after it is built.
  std::vector<std::pair<std::string, dodar::sim::Scenario>> scenarios;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      // Consumes the following argument; a flag given last without its value throws, and that is
      // reported below with exit code 2.
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      // std::stoi throws on text that is not a number, which also ends in usage and exit code 2.
      if (arg == "--rurez-port") options.rurezPort = std::stoi(next());
      else if (arg == "--dodar-port") options.dodarPort = std::stoi(next());
      else if (arg == "--boshi-port") options.boshiPort = std::stoi(next());
      else if (arg == "--control-port") options.controlPort = std::stoi(next());
      else if (arg == "--pki") options.pkiDir = next();
      else if (arg == "--cert") {
        std::string c = next();
        if (c == "server") options.cert = CertChoice::Server;
        else if (c == "wronghost") options.cert = CertChoice::WrongHost;
        else if (c == "untrusted") options.cert = CertChoice::Untrusted;
        else options.certPem = c;
      } else if (arg == "--fixtures") options.fixturesPath = next();
      else if (arg == "--record") options.recordPath = next();
      else if (arg == "--scenario") {
        std::string s = next();
        auto eq = s.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("--scenario takes PATH=JSON");
        // The text is split at the first '=', so the JSON part may itself contain '='; a JSON
        // parse error also exits with code 2.
        scenarios.emplace_back(s.substr(0, eq), dodar::sim::scenarioFromJson(nlohmann::json::parse(s.substr(eq + 1))));
      } else if (arg == "--latency-ms") options.latency = std::chrono::milliseconds(std::stol(next()));
      else if (arg == "--lifetime-s") {
        options.lifetime = std::chrono::seconds(std::stol(next()));
        // Zero or a negative lifetime is refused.
        if (options.lifetime.count() <= 0) throw std::invalid_argument("--lifetime-s must be positive");
      } else if (arg == "--no-host-check") options.checkHost = false;
      else if (arg == "--quiet") options.verbose = false;
      else if (arg == "--help" || arg == "-h") {
        usage();
        return 0;
      } else throw std::invalid_argument("unknown option " + arg);
    }
  } catch (const std::exception& e) {
    std::cerr << "dodar-server-sim: " << e.what() << "\n";
    usage();
    return 2;
  }

  // Signals go to one waiting thread, never into the servers' threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The mask is set before any thread starts, so every server thread inherits the block, and only
  // sigwait below ever receives SIGINT or SIGTERM.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, a write to a connection the client has closed fails with an error
  // instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    dodar::sim::ServerSim sim(options);
    for (auto& [path, scenario] : scenarios) sim.setScenario(path, std::move(scenario));
    // std::endl flushes, so a parent process reading stdout gets the ports line at once.
    std::cout << sim.portsJson() << std::endl;
    std::cerr << "dodar-server-sim: listening " << sim.portsJson() << std::endl;
    // The signal set is captured by value; this thread only asks for the stop, and the main thread
    // finishes it.
    std::thread signalWaiter([&sim, stopSignals] {
      int sig = 0;
      sigwait(&stopSignals, &sig);
      sim.requestStop();
    });
    // wait returns after a signal, a /shutdown on the control port, or the end of the lifetime;
    // stop then ends the servers.
    sim.wait();
    sim.stop();
    // Wake the signal thread if the stop came from elsewhere.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
  } catch (const std::exception& e) {
    std::cerr << "dodar-server-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
