// The simulated world of the fake SDK as a scenario text describes it (see FakeEdsdkControl.hpp).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "../../support/ScenarioWords.hpp"

namespace fakeeds {

// A text line sets isText and text, a prop line value and allowed. Neither resets the other's
// members, so isText stays true once a text line has named the property.
struct Property {
  bool isText = false;
  uint32_t value = 0;
  std::string text;
  std::vector<uint32_t> allowed;
};

struct CameraSetup {
  std::string port;
  std::string description;
  std::map<uint32_t, Property> props;
};

struct Picture {
  std::string name;
  uint64_t size = 0;
};

struct Fault {
  std::string key;
  uint32_t code = 0;
  int remaining = 1;  // -1: always
};

struct Trigger {
  std::string key;
  int nth = 1;
  int seen = 0;
  // Kept as bare words: parsing the scenario only checks that there is at least one, so a misspelt
  // action is not refused there.
  std::vector<std::string> action;
};

struct Scenario {
  std::vector<CameraSetup> cameras;
  std::deque<Picture> pictures;
  std::vector<Fault> faults;
  std::vector<Trigger> triggers;
  bool propertyEvents = false;
};

using kvtest::words;
bool parseNumber(const std::string& text, uint32_t* out);
bool parseScenario(const std::string& text, Scenario* out, std::string* error);

}  // namespace fakeeds
