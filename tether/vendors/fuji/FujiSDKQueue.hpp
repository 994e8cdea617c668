// The one serial queue on which every camera SDK call runs ("korvalinde.fuji-sdk"), shared by the
// driver, its sessions and their poll loops; and the text of the SDK's last failure.
#pragma once

#include <string>

#include "tether/platform/loop/SerialQueue.hpp"
#include "tether/vendors/fuji/FujiSdkAbi.hpp"

namespace kvt::fuji {

// Made on first use and never destroyed: its thread may be inside the SDK while the process exits.
loop::SerialQueue& fujiSDKQueue();

// "SDK api=0x%04lx err=0x%04lx", plus "（" + the error's meaning + "）" for the known codes; asked
// right after a failed call, with the camera handle or none (start-up, open).
std::string fujiSDKErrorText(sdk_handle h);
// Just the error number of the last failure (0 when the SDK tells nothing).
sdk_int fujiSDKErrorCode(sdk_handle h);

}  // namespace kvt::fuji
