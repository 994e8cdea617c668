// Where transferred pictures wait until "download" moves them out: the spool folder, its file
// names ("<ms since 1970>-<camera file name>") and the "canon:" handles that name them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tether/protocol/FileNames.hpp"

namespace kvt::canon {

inline constexpr std::string_view kHandlePrefix = "canon:";

// From the extension (lower-cased): cr3, cr2, jpg/jpeg, hif/heic/heif; anything else has none.
std::optional<std::string> canonMimeType(std::string_view name);

// The name of a picture the camera sent without one: "IMG_" + local yyyyMMdd_HHmmss_SSS + ".CR3".
std::string unnamedPictureName(std::chrono::system_clock::time_point now);

// The spooled file a handle names: "canon:" + a path that, with "." and ".." resolved, lies
// directly inside the spool folder; nothing otherwise.
std::optional<std::filesystem::path> spoolFileOfHandle(std::string_view handle, const std::filesystem::path& spool);

// The camera's file name back from a spool file name (its leading digits and hyphen removed).
std::string cameraNameOfSpoolFile(const std::string& spoolFileName);

// The message of a failed move into the requested folder.
std::string downloadFailureText(const std::error_code& ec, bool spoolFileStillThere);

}  // namespace kvt::canon
