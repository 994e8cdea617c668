// The tether command line: the whole argument list (program path included) is searched, the first
// occurrence of an option counts, and an option that is the last argument has no value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::host {

struct CommandLine {
  std::vector<std::string> args;

  static CommandLine fromMain(int argc, char** argv);
  // The argument after the first occurrence of `option`.
  std::optional<std::string> valueOf(std::string_view option) const;
  // Everything after the first occurrence of `option`, when that is at least one argument.
  std::optional<std::vector<std::string>> toolArguments(std::string_view option) const;
};

struct TetherOptions {
  std::optional<std::string> fujiSDK;   // "--fuji-sdk", else KV_FUJI_SDK
  std::optional<std::string> canonSDK;  // "--canon-sdk", else KV_CANON_SDK
  std::optional<std::string> mock;      // "--mock": the sample picture
};

// `env` reads an environment variable (absent: nothing).
TetherOptions readOptions(const CommandLine& cl,
                          std::optional<std::string> (*env)(const char* name) = nullptr);

}  // namespace kvt::host
