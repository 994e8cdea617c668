#pragma once
// Where the print-film ".cube" files are looked for, and how one is read.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The folders the search starts from. On Linux the program is no application bundle, so the
// resource folder and the bundle folder are both the folder that holds the executable.
struct PrintFilmLUTRoots {
  std::optional<std::filesystem::path> resourceFolder;
  std::optional<std::filesystem::path> bundleFolder;
  std::optional<std::filesystem::path> executableFolder;
};

inline constexpr std::string_view kPrintFilmPackageName = "Velquor_Velquor.bundle";
inline constexpr std::string_view kPrintFilmLUTFolderName = "PrintFilmLUTs";

// Roots of the running program, from /proc/self/exe; all absent when that cannot be read.
PrintFilmLUTRoots printFilmLUTRootsOfExecutable();

// Base folders in search order (package in the resource folder, the resource folder, package in
// the bundle folder, package beside the executable).
std::vector<std::filesystem::path> printFilmLUTBaseFolders(const PrintFilmLUTRoots& roots);

// First readable regular file among <base>/PrintFilmLUTs/<name>.cube and <base>/<name>.cube.
std::optional<std::filesystem::path> printFilmLUTURL(std::string_view resourceName, const PrintFilmLUTRoots& roots);

// Whole file as text; nothing when it cannot be read, is larger than `maxBytes` or is no valid UTF-8.
std::optional<std::string> readUTF8TextFile(const std::filesystem::path& path, size_t maxBytes);

bool isValidUTF8(std::string_view s);

}  // namespace kv
