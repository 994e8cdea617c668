// The drivers, built once at start-up in the order Fujifilm SDK, Canon SDK, ImageCaptureCore, mock.
#pragma once

#include <filesystem>
#include <vector>

#include "tether/host/CommandLine.hpp"
#include "tether/protocol/Backend.hpp"

namespace kvt::host {

std::vector<DriverPtr> buildDrivers(const TetherOptions& options, const std::filesystem::path& tempRoot);

}  // namespace kvt::host
