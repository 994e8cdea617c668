#include "tether/host/Drivers.hpp"

#include <system_error>

#include "tether/protocol/Log.hpp"
#include "tether/vendors/canon/CanonSDKDriver.hpp"
#include "tether/vendors/fuji/FujiSDKDriver.hpp"
#include "tether/vendors/mock/MockDriver.hpp"
#include "tether/vendors/ptp/ICDriver.hpp"

namespace kvt::host {

namespace fs = std::filesystem;

namespace {

bool entryExists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

std::vector<DriverPtr> buildDrivers(const TetherOptions& options, const fs::path& tempRoot) {
  std::vector<DriverPtr> drivers;

  // Fujifilm SDK: built when the folder holds XAPI.bundle, with the folder and
  // tempRoot / "fuji-spool"; kept when it reports no load error (the driver logs its own failure).
  // Building it makes the SDK folder the current directory.
  if (options.fujiSDK && entryExists(fs::path(*options.fujiSDK) / "XAPI.bundle")) {
    auto fuji = std::make_shared<fuji::FujiSDKDriver>(*options.fujiSDK, tempRoot / "fuji-spool");
    if (!fuji->loadError()) drivers.push_back(fuji);
  }

  // Canon SDK: built when the folder holds EDSDK.framework, with the folder and
  // tempRoot / "canon-spool"; a load error is logged as "canon sdk: " + the error and the driver
  // is left out. On Linux the SDK may also be a bare libEDSDK.so in the folder.
  if (options.canonSDK && (entryExists(fs::path(*options.canonSDK) / "EDSDK.framework") ||
                           entryExists(fs::path(*options.canonSDK) / "libEDSDK.so"))) {
    auto canon = std::make_shared<canon::CanonSDKDriver>(*options.canonSDK, tempRoot / "canon-spool");
    if (canon->loadError()) logLine("canon sdk: " + *canon->loadError());
    else drivers.push_back(std::move(canon));
  }

  // ImageCaptureCore (PTP over USB): always present once it is in the build.
  drivers.push_back(ic::ICDriver::create());

  // The mock camera, when a sample is named; a relative sample is resolved now, after the
  // Fujifilm driver may have changed the current directory.
  if (options.mock) {
    std::error_code ec;
    fs::path sample = fs::absolute(*options.mock, ec);
    drivers.push_back(std::make_shared<mock::MockDriver>("mock", ec ? fs::path(*options.mock) : sample));
  }
  return drivers;
}

}  // namespace kvt::host
