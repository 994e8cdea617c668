// The entry point of korvalinde-tether.
#pragma once

namespace kvt::host {

int runTether(int argc, char** argv);

}  // namespace kvt::host
