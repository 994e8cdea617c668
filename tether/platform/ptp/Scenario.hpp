// What a simulated camera holds and does, read from a JSON scenario file: its USB identity, device
// info, storages, objects, properties, scripted events and faults. Numbers may be written as JSON
// numbers or as "0x..." texts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tether/platform/ptp/Bytes.hpp"

namespace kvt::ptp {

struct ScenarioStorage {
  uint32_t id = 0x00010001;
  uint16_t type = 4;  // removable RAM: a memory card
  std::string description = "SD";
};

struct ScenarioObject {
  uint32_t handle = 0;
  uint32_t storage = 0x00010001;
  uint16_t format = 0x3801;
  std::string name;
  std::shared_ptr<const Bytes> data;
  // ObjectInfo size when it differs from the data's (0xFFFFFFFF: unknown).
  std::optional<uint32_t> declaredSize;
};

struct ScenarioProperty {
  uint16_t code = 0;
  uint16_t type = 0x0004;
  bool writable = true;
  int64_t current = 0;
  std::optional<std::string> currentText;  // for string properties
  std::vector<int64_t> choices;            // enumeration form
  std::optional<std::array<int64_t, 3>> range;  // min, max, step
  // Values GetDevicePropValue answers in turn before settling on `current`.
  std::vector<int64_t> sequence;
};

// A fault on an operation (optionally only for one first parameter): the first `times` matching
// commands (all when absent) get it.
struct ScenarioFault {
  uint16_t op = 0;
  std::optional<uint32_t> param;
  std::optional<int> times;
  int skip = 0;                          // let this many matching commands pass first
  bool hold = false;                     // answer only when the test releases it
  std::optional<uint16_t> response;      // answer this code instead, without data
  bool stall = false;                    // stall the bulk-in endpoint instead of answering
  std::optional<size_t> unplugAfter;     // unplug after this many data-phase bytes
  std::optional<size_t> truncateTo;      // send only this many data bytes
  bool noZeroLengthPacket = false;       // omit the packet that closes an exact-multiple phase
  int used = 0;
  int seen = 0;
};

// Events the camera sends on its own after an operation (the n-th time it runs, else every time).
struct ScenarioEvent {
  uint16_t afterOp = 0;
  std::optional<int> nth;
  uint16_t code = 0;
  std::vector<uint32_t> params;
};

// A canned answer for an operation the camera has no built-in meaning for.
struct ScenarioReply {
  uint16_t op = 0;
  uint16_t response = 0x2001;
  std::optional<Bytes> data;
};

struct Scenario {
  // USB side.
  uint16_t vendorId = 0x04B0;
  uint16_t productId = 0x0001;
  std::string manufacturer = "Nikon";
  std::string model = "Camera";
  std::string serial = "0001";
  size_t packetSize = 512;
  bool massStorage = false;
  // PTP side.
  std::vector<uint16_t> operations;  // DeviceInfo's OperationsSupported; a default set when empty
  std::vector<ScenarioStorage> storages{ScenarioStorage{}};  // one memory card unless told
  std::vector<ScenarioObject> objects;
  std::vector<ScenarioProperty> properties;
  std::vector<ScenarioFault> faults;
  std::vector<ScenarioEvent> events;
  std::vector<ScenarioReply> replies;
  std::vector<uint16_t> dataOutOps;  // extra operations that take a data-out phase
  // Objects that InitiateCapture adds, in turn; each announced with ObjectAdded unless quiet.
  std::vector<ScenarioObject> captures;
  bool captureEvents = true;
  std::shared_ptr<const Bytes> liveViewFrame;
  // Write every command received to this file, one line each.
  std::string commandLog;
};

// Throws std::runtime_error with a readable text on a malformed file. Object "file" paths are
// read relative to the scenario's folder; "size" with "seed" makes deterministic bytes.
Scenario loadScenario(const std::string& path);
Scenario parseScenario(const std::string& jsonText, const std::string& baseDir = ".");
// Deterministic filler bytes (a cheap generator, so a 200 MB object costs little to make).
std::shared_ptr<const Bytes> makeFillerBytes(size_t n, uint32_t seed);

}  // namespace kvt::ptp
