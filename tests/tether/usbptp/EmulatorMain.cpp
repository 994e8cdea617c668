// The test program's entry. With "--camera <scenario.json> [--log <file>] -- <program> [args]" it
// is instead an emulated USB camera made from the scenario, with the program run beside it (under
// umockdev-wrapper, see scripts/run-with-camera.sh); SIGUSR1 pulls the camera's cable. The exit
// status is the program's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "UmockdevCamera.hpp"
#include "tether/platform/ptp/Scenario.hpp"

namespace {

volatile sig_atomic_t unplugRequested = 0;
void onUsr1(int) { unplugRequested = 1; }

int emulate(int argc, char** argv) {
  std::string scenarioPath, logPath;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (!std::strcmp(argv[i], "--camera") && i + 1 < argc) scenarioPath = argv[++i];
    else if (!std::strcmp(argv[i], "--log") && i + 1 < argc) logPath = argv[++i];
  }
  if (scenarioPath.empty() || i + 1 >= argc) {
    std::fprintf(stderr, "usage: --camera <scenario.json> [--log <file>] -- <program> [args]\n");
    return 2;
  }
  kvt::ptp::Scenario scenario;
  try {
    scenario = kvt::ptp::loadScenario(scenarioPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  if (!logPath.empty()) scenario.commandLog = logPath;
  auto camera = std::make_shared<kvt::ptp::SimulatedCamera>(std::move(scenario));
  std::string why;
  auto emulated = kvtest::UmockdevCamera::create(camera, &why);
  if (!emulated) {
    std::fprintf(stderr, "emulated camera: %s\n", why.c_str());
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onUsr1;
  sigaction(SIGUSR1, &sa, nullptr);
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGUSR1, SIG_DFL);
    execvp(argv[i + 1], argv + i + 1);
    std::perror(argv[i + 1]);
    _exit(127);
  }
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(child, &status, 0);
    if (r == child) break;
    if (r < 0 && errno == EINTR && unplugRequested) {
      unplugRequested = 0;
      emulated->unplug();
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--camera")) return emulate(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
