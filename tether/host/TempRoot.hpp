// The tether's temporary root: <system temporary directory>/korvalinde-tether-<process id>, made
// private (mode 0700, a real directory owned by us) and removed with everything in it at exit.
#pragma once

#include <filesystem>
#include <string>

namespace kvt::host {

// $TMPDIR, else /tmp.
std::filesystem::path systemTemporaryDirectory();
std::filesystem::path tetherTempRoot();

// Creates the folder with mode 0700, or accepts an existing one that is a directory (not a link)
// owned by us, tightening its mode. False with `error` set otherwise.
bool preparePrivateFolder(const std::filesystem::path& path, std::string* error);

// Remembers the root for removeTempRoot and registers it to run at exit.
void registerTempRootRemoval(const std::filesystem::path& root);
// Removes the registered root and everything in it; failures are ignored. Safe to run twice.
void removeTempRoot();

}  // namespace kvt::host
