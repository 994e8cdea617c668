/*
 * Collects the program's arguments and turns them into the tether options. An SDK folder comes
 * from the command line or else from the environment, the mock picture from the command line
 * alone. Paths are made absolute last, so this must run before anything changes the current
 * directory.
 */
#include "tether/host/CommandLine.hpp"

#include <cstdlib>
#include <filesystem>

namespace kvt::host {

CommandLine CommandLine::fromMain(int argc, char** argv) {
  CommandLine cl;
  for (int i = 0; i < argc; ++i) cl.args.emplace_back(argv[i]);
  return cl;
}

// Matches whole arguments only, and takes the next one as it stands, even if it looks like an
// option.
std::optional<std::string> CommandLine::valueOf(std::string_view option) const {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == option) return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

std::optional<std::vector<std::string>> CommandLine::toolArguments(std::string_view option) const {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == option) {
      if (i + 1 >= args.size()) return std::nullopt;
      // For the arguments prog, option, a, b this returns a and b.
      return std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end());
    }
  return std::nullopt;
}

namespace {

std::optional<std::string> processEnvironment(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The Fujifilm driver makes its SDK folder the current directory when it starts: every other path
// the user gave is taken against the directory the program was started in.
std::optional<std::string> fromStartDirectory(std::optional<std::string> path) {
  if (!path || path->empty()) return path;
  // With an error code absolute() does not throw; on failure the path is kept as given.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(*path, ec);
  return ec ? path : std::optional<std::string>(absolute.string());
}

}  // namespace

TetherOptions readOptions(const CommandLine& cl, std::optional<std::string> (*env)(const char*)) {
  if (!env) env = processEnvironment;
  TetherOptions o;
  o.fujiSDK = cl.valueOf("--fuji-sdk");
  // An empty value on the command line still counts as given and keeps the environment out.
  if (!o.fujiSDK) o.fujiSDK = env("KV_FUJI_SDK");
  o.canonSDK = cl.valueOf("--canon-sdk");
  if (!o.canonSDK) o.canonSDK = env("KV_CANON_SDK");
  o.mock = cl.valueOf("--mock");
  o.fujiSDK = fromStartDirectory(o.fujiSDK);
  o.canonSDK = fromStartDirectory(o.canonSDK);
  o.mock = fromStartDirectory(o.mock);
  return o;
}

}  // namespace kvt::host
