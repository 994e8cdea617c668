/*
 * Checks which OpenMP wait policy the engine runs under, by starting it from a shell with chosen
 * variables and reading its environment from /proc. With nothing set it must be passive; a policy
 * or spin count set by the user must stand.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/engine/wrapper/EngineProcess.hpp"

namespace kv {
namespace {

// The environment the running engine ended up with, read from /proc once it has answered a ping.
std::string engineEnvironment(const std::string& assignments) {
  // Both variables are unset first, so the caller's own do not leak in. exec makes E_PID the
  // engine itself, and waiting for the reply ensures its start-up is over. On Linux environ shows
  // what a process was given at exec, so a later setenv would not appear.
  const std::string script = "env -u GOMP_SPINCOUNT -u OMP_WAIT_POLICY " + assignments +
                             " bash -c 'coproc E { exec " + test::engineBinary().string() +
                             "; }; echo \"{\\\"id\\\":1,\\\"cmd\\\":\\\"ping\\\"}\" >&${E[1]}; "
                             "read -r reply <&${E[0]}; tr \"\\0\" \"\\n\" < /proc/$E_PID/environ; kill $E_PID'";
  std::string out;
  if (FILE* f = popen(script.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
  }
  return out;
}

TEST(ThreadWaitPolicy, IdleWorkersSleepUnlessTheUserChose) {
  const std::string plain = engineEnvironment("");
  EXPECT_NE(plain.find("OMP_WAIT_POLICY=passive"), std::string::npos) << plain;
  const std::string chosen = engineEnvironment("OMP_WAIT_POLICY=active");
  EXPECT_NE(chosen.find("OMP_WAIT_POLICY=active"), std::string::npos) << chosen;
  EXPECT_EQ(chosen.find("OMP_WAIT_POLICY=passive"), std::string::npos) << chosen;
  // A spin count alone also counts as a choice, so no policy may be added beside it.
  const std::string spin = engineEnvironment("GOMP_SPINCOUNT=1000");
  EXPECT_NE(spin.find("GOMP_SPINCOUNT=1000"), std::string::npos) << spin;
  EXPECT_EQ(spin.find("OMP_WAIT_POLICY"), std::string::npos) << spin;
}

}  // namespace
}  // namespace kv
