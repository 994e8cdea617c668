/*
 * Checks how option values are picked from the argument list and when the environment steps in.
 * The command lines go through readOptions with fakeEnv in place of the real environment, so the
 * results don't depend on the machine's own variables.
 */
#include "tether/host/CommandLine.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using kvt::host::CommandLine;

namespace {

// Only the Fujifilm variable is set, so in the table a missing --fuji-sdk value falls back to
// "/env/fuji", while canon and mock stay empty.
std::optional<std::string> fakeEnv(const char* name) {
  if (std::string(name) == "KV_FUJI_SDK") return std::string("/env/fuji");
  return std::nullopt;
}

}  // namespace

TEST(CommandLine, FirstOccurrenceCountsAndALastOptionHasNoValue) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> fuji, canon, mock;
  } cases[] = {
      {{"tether", "--mock", "a.jpg", "--mock", "b.jpg"}, "/env/fuji", std::nullopt, "a.jpg"},
      {{"tether", "--canon-sdk", "/c", "--fuji-sdk"}, "/env/fuji", "/c", std::nullopt},
      {{"tether", "--fuji-sdk", "--mock", "x"}, "--mock", std::nullopt, "x"},
      {{"--mock", "first"}, "/env/fuji", std::nullopt, "first"},  // the program path is searched too
      {{"tether", "--mock"}, "/env/fuji", std::nullopt, std::nullopt},
  };
  // Relative paths are taken from the start directory (the Fujifilm driver changes it later).
  const auto fromStart = [](const std::optional<std::string>& p) {
    return p ? std::optional<std::string>(std::filesystem::absolute(*p).string()) : p;
  };
  // In the third case "--mock" is taken as the value of --fuji-sdk and still counts as an option
  // itself, with the value "x".
  for (const auto& c : cases) {
    const auto o = kvt::host::readOptions(CommandLine{c.args}, fakeEnv);
    EXPECT_EQ(o.fujiSDK, fromStart(c.fuji)) << c.args.back();
    EXPECT_EQ(o.canonSDK, fromStart(c.canon)) << c.args.back();
    EXPECT_EQ(o.mock, fromStart(c.mock)) << c.args.back();
  }
}

// An option with nothing after it gives no value at all, not an empty list.
TEST(CommandLine, ToolArgumentsAreEverythingAfterTheOption) {
  const CommandLine cl{{"tether", "--x", "--shutter-label", "fuji", "7812"}};
  EXPECT_EQ(cl.toolArguments("--shutter-label"), (std::vector<std::string>{"fuji", "7812"}));
  EXPECT_EQ((CommandLine{{"tether", "--canon-label"}}.toolArguments("--canon-label")), std::nullopt);
}
