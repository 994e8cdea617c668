#include "tether/host/TetherMain.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <asio/signal_set.hpp>

#include "tether/host/CommandLine.hpp"
#include "tether/host/Drivers.hpp"
#include "tether/host/Host.hpp"
#include "tether/host/Reader.hpp"
#include "tether/host/TempRoot.hpp"
#include "tether/platform/loop/MainQueue.hpp"
#include "tether/protocol/Log.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/vendors/canon/LabelTools.hpp"

namespace kvt::host {

int runTether(int argc, char** argv) {
  const CommandLine cl = CommandLine::fromMain(argc, argv);
  // The one-shot label tools: "--shutter-label" first, wherever the two stand.
  if (auto args = cl.toolArguments("--shutter-label")) return canon::runShutterLabelTool(*args, std::cout);
  if (auto args = cl.toolArguments("--canon-label")) return canon::runCanonLabelTool(*args, std::cout, std::cerr);

  // A closed standard output shows as a failed write, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);

  const auto tempRoot = tetherTempRoot();
  std::string error;
  if (!preparePrivateFolder(tempRoot, &error)) {
    logLine("temporary folder: " + error);
    return 1;
  }
  registerTempRootRemoval(tempRoot);

  loop::MainQueue& queue = loop::mainQueue();
  queue.claimMainThread();
  // A terminated process still removes its temporary root, then dies of the same signal. Caught
  // from here on; handled once the main queue runs.
  asio::signal_set signals(queue.context(), SIGTERM, SIGINT, SIGHUP);
  signals.async_wait([](const std::error_code& ec, int sig) {
    if (ec) return;
    removeTempRoot();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  });

  auto drivers = buildDrivers(readOptions(cl), tempRoot);

  int status = 0;
  Host host(std::move(drivers), tempRoot, [&](int s) {
    status = s;
    queue.stop();
  });

  Output::shared().setClosedHandler([&] { queue.post([&] { host.finishNow(); }); });
  startReader(stdin, queue, [&](const Request& r) { host.handleRequest(r); }, [&] { host.finishAtEndOfInput(); });
  queue.run();
  // No static destructors: an SDK queue may still be waiting for the main thread, and joining it
  // would hang the exit. Every line is already written (Output does not buffer).
  removeTempRoot();
  std::_Exit(status);
}

}  // namespace kvt::host
