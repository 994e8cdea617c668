// The one-shot tools "--shutter-label" (vendor, then shutter values) and "--canon-label"
// (property, then the camera's own codes): tab-separated lines on `out`, for checking the label
// tables without a camera. Each answers the process's exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kvt::canon {

int runShutterLabelTool(const std::vector<std::string>& args, std::ostream& out);
// 2, with one line on `err`, for a property it does not know.
int runCanonLabelTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kvt::canon
