// The simulated cameras of the fake SDK as the scenario statements describe them
// (see FakeXsdkControl.hpp).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "../../support/ScenarioWords.hpp"

namespace fakexsdk {

struct Picture {
  unsigned format = 7;
  std::string name;
  int64_t size = 0;
};

struct CameraSpec {
  std::string product;
  std::string serial;
};

struct Fault {
  std::string key;
  int64_t err = 0;
  int remaining = 1;  // -1: always
  int64_t result = -1;
};

struct World {
  std::vector<CameraSpec> cameras;
  bool unplugged = false;  // the cameras opened so far are gone (taken up by the library)
  std::string device[3] = {"", "", ""};
  bool hasLens = false;
  std::string lensName;
  int64_t lensMF = 0, lensZoom = 0;
  std::map<std::string, int64_t> values;
  std::map<std::string, std::vector<int64_t>> choices;
  int64_t focusCaps[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::deque<Picture> buffer;
  std::deque<Picture> shots;
  int64_t releaseStatus = 1;
  int shotCounter = 0;
  std::vector<Fault> faults;
};

using kvtest::words;
bool parseNumber(const std::string& text, int64_t* out);
// A setting's name as the world keeps it: API codes as lower-case "0x…", other names as given.
std::string settingKey(const std::string& name);
// Applies the statements to `world`; false with a message for the first line that does not parse.
bool applyScenario(const std::string& text, World* world, std::string* error);

}  // namespace fakexsdk
