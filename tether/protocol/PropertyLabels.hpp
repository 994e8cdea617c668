// Display labels of property values, and the process-wide label state that each camera open sets
// so that shutter values in different units are labelled right. The state is behind a lock: the
// main thread and the Canon SDK queue both write it, and labels are read on either.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tether/protocol/WireRecords.hpp"

namespace kvt {

// The label of a shutter time in seconds: the nearest standard speed on a log scale, else a
// rounded figure; "?" when x is not above 0.
std::string shutterLabel(double seconds);

// Both parts at once, so that a reader never sees one camera's flag with another's overrides.
void setShutterLabelState(bool inMicroseconds, std::map<int64_t, std::string> overrides);
void setShutterInMicroseconds(bool on);
void setShutterLabelOverrides(std::map<int64_t, std::string> overrides);
bool shutterInMicroseconds();
std::map<int64_t, std::string> shutterLabelOverrides();

}  // namespace kvt
