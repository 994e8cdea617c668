// "props" and "set" of a Fujifilm session: six settings through the SDK's exposure calls, five
// through its generic property calls, and the priority mode.
#include <cmath>
#include <cstdlib>

#include "tether/protocol/Log.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/protocol/PropertyVocabulary.hpp"
#include "tether/protocol/SetValue.hpp"
#include "tether/vendors/fuji/FujiSDKQueue.hpp"
#include "tether/vendors/fuji/FujiSdk.hpp"
#include "tether/vendors/fuji/FujiSession.hpp"

namespace kvt::fuji {

namespace {

constexpr uint16_t kPropImageQuality = 0xD018;
constexpr uint16_t kPropRawCompression = 0xD022;
constexpr int64_t kBulb = 4294967295;
// More values than any setting has: a longer list from the SDK is taken as unreadable.
constexpr sdk_int kMaxChoices = 4096;

constexpr uint16_t kINT32 = 0x0005, kUINT32 = 0x0006, kUINT8 = 0x0002;

// Halves away from zero, as std::llround does.
int64_t biasToThousandths(sdk_int v) { return std::llround(double(v) * 1000.0 / 30.0); }

PropertyDesc describe(uint16_t code, uint16_t dataType, int64_t current, const std::vector<int64_t>& choices) {
  return integerProperty(code, dataType, false, current, choices);
}

}  // namespace

// Codes 0 to 3 form a coarse scale and 7 to 11 a finer one: 2 gives 8 percent, 8 gives 20. An
// unlisted code gives nothing, and the battery is then left out of the answer.
std::optional<int64_t> fujiBatteryPercent(int64_t code) {
  switch (code) {
    case 0: return 0;
    case 1: return 3;
    case 2: return 8;
    case 3: return 50;
    case 4: case 5: case 12: case 13: case 14: case 255: return 100;
    case 7: return 5;
    case 8: return 20;
    case 9: return 40;
    case 10: return 60;
    case 11: return 80;
    default: return std::nullopt;
  }
}

// Asks the SDK twice: first with a null buffer for the number of values, then with a buffer of
// that size.
std::vector<sdk_int> FujiSession::capList(const std::function<sdk_int(sdk_int*, sdk_int*)>& call) {
  sdk_int count = 0;
  // A list that cannot be had comes back empty, so the property is still reported, only without
  // choices.
  if (call(&count, nullptr) != 0 || count < 1 || count > kMaxChoices) return {};
  std::vector<sdk_int> list(size_t(count), 0);
  const size_t length = list.size();
  if (call(&count, list.data()) != 0) return {};
  // The second call may change the count. With room for 5, an answer of 3 trims the list to 3, and
  // an answer of 9 leaves it at 5.
  list.resize(count < 0 ? 0 : std::min(size_t(count), length));
  return list;
}

// The current value comes first: if it cannot be read, the property is left out altogether. SDK
// units are turned into the tether's here, and applyProperty has to undo each of these conversions
// when it writes.
std::optional<PropertyDesc> FujiSession::readProperty(uint16_t code) {
  sdk_handle h = h_;
  sdk_int v = 0;
  switch (code) {
    case kPropBattery: {
      sdk_int values[8] = {0};
      if (fsdk_get_prop8(h, 0x4055, 8, values) != 0) return std::nullopt;
      std::string line = "fuji: battery raw [";
      for (int i = 0; i < 8; ++i) line += (i ? ", " : "") + std::to_string(values[i]);
      logLine(line + "]");
      // Only the first of the eight values decides the percentage; the others are just logged.
      const auto percent = fujiBatteryPercent(values[0]);
      if (!percent) return std::nullopt;
      return describe(code, kUINT8, *percent, {});
    }
    case kPropWhiteBalance:
      if (fsdk_get_wb_mode(h, &v) != 0) return std::nullopt;
      return describe(code, kINT32, v, capList([&](sdk_int* n, sdk_int* l) { return fsdk_cap_wb_mode(h, n, l); }));
    case kPropISO:
      if (fsdk_get_sensitivity(h, &v) != 0) return std::nullopt;
      return describe(code, kINT32, v, capList([&](sdk_int* n, sdk_int* l) { return fsdk_cap_sensitivity(h, n, l); }));
    case kPropAperture: {
      if (fsdk_get_aperture(h, &v) != 0) return std::nullopt;
      // The list of apertures is asked for at a given zoom position, so that is read first.
      sdk_int zoom = 0;
      fsdk_get_zoom_pos(h, &zoom);
      return describe(code, kINT32, v,
                      capList([&](sdk_int* n, sdk_int* l) { return fsdk_cap_aperture(h, zoom, n, l); }));
    }
    case kPropShutterSpeed: {
      sdk_int bulb = 0;
      if (fsdk_get_shutter(h, &v, &bulb) != 0) return std::nullopt;
      sdk_int bulbCapable = 0;
      std::vector<sdk_int> choices =
          capList([&](sdk_int* n, sdk_int* l) { return fsdk_cap_shutter(h, n, l, &bulbCapable); });
      // bulbCapable is filled by the same SDK call that fetches the list, so it can be tested only
      // after capList has run.
      if (bulbCapable != 0) choices.push_back(kBulb);
      // A set Bulb flag or a negative time is reported as kBulb, the same value that the choices
      // use.
      return describe(code, kUINT32, bulb != 0 || v < 0 ? kBulb : v, choices);
    }
    case kPropExposureProgram: {
      if (fsdk_get_ae_mode(h, &v) != 0) return std::nullopt;
      std::vector<sdk_int> choices = capList([&](sdk_int* n, sdk_int* l) { return fsdk_cap_ae_mode(h, n, l); });
      // The SDK's 6 is the tether's 5. Current value and choices are both mapped, so that the one
      // can be found among the others.
      for (sdk_int& c : choices) c = c == 6 ? 5 : c;
      return describe(code, kINT32, v == 6 ? 5 : v, choices);
    }
    case kPropExposureCompensation: {
      if (fsdk_get_exposure_bias(h, &v) != 0) return std::nullopt;
      std::vector<sdk_int> choices =
          capList([&](sdk_int* n, sdk_int* l) { return fsdk_cap_exposure_bias(h, n, l); });
      // The SDK counts in thirtieths of an EV: 10 becomes 333 and -30 becomes -1000.
      for (sdk_int& c : choices) c = biasToThousandths(c);
      return describe(code, kINT32, biasToThousandths(v), choices);
    }
    case kPropImageQuality:
      if (fsdk_get_prop1(h, 0x2130, 1, &v) != 0) return std::nullopt;
      return describe(code, kINT32, v,
                      capList([&](sdk_int* n, sdk_int* l) { return fsdk_cap_list(h, 0x2185, 2, n, l); }));
    case kPropRawCompression: {
      if (fsdk_get_prop1(h, 0x2151, 1, &v) != 0) return std::nullopt;
      std::vector<sdk_int> choices =
          capList([&](sdk_int* n, sdk_int* l) { return fsdk_cap_list(h, 0x218F, 2, n, l); });
      // The SDK's values lie one above the tether's: 1 is reported as 0, and applyProperty adds
      // the one again.
      for (sdk_int& c : choices) c -= 1;
      return describe(code, kINT32, v - 1, choices);
    }
    case kPropFocusPos: {
      if (fsdk_get_prop1(h, 0x2208, 1, &v) != 0) return std::nullopt;
      PropertyDesc d = describe(code, kINT32, v, {});
      sdk_int caps[8] = {0};
      // The range is given under the same caps[6] condition that moveFocus uses for clamping. The
      // limits are put in order, and the step is raised to at least 1.
      if (fsdk_cap_focus_pos(h, 0x2259, 2, caps) == 0 && caps[6] != 0)
        d.range = PropertyRange{std::min(caps[2], caps[3]), std::max(caps[2], caps[3]), std::max<sdk_int>(caps[7], 1)};
      return d;
    }
    case kPropFocusMode:
      if (fsdk_get_prop1(h, 0x2202, 1, &v) != 0) return std::nullopt;
      return describe(code, kINT32, v, {1, 0x8001, 0x8002});
    case kPropPriorityMode:
      if (fsdk_get_priority(h, &v) != 0) return std::nullopt;
      return describe(code, kINT32, v, {1, 2});
    default:
      return std::nullopt;
  }
}

// Codes that cannot be read are missing from the answer without an error, so the result may be
// shorter than the request.
void FujiSession::properties(const std::vector<uint16_t>& codes, Completion<std::vector<PropertyDesc>> completion) {
  q_.async([self = shared_from_this(), codes, completion = std::move(completion)] {
    if (self->released_) {
      self->main_.post([completion] { completion(TetherError{kCameraGone}); });
      return;
    }
    std::vector<PropertyDesc> out;
    for (uint16_t code : codes)
      if (auto d = self->readProperty(code)) out.push_back(std::move(*d));
    self->main_.post([completion, out = std::move(out)] { completion(out); });
  });
}

// A value of the wrong type is refused at once, on the caller's thread and before anything is
// queued. Other outcomes arrive later through main_.
void FujiSession::setProperty(uint16_t code, const JSONValue& value, Done completion) {
  const std::optional<double> x = settableNumber(value);
  if (!x) {
    completion(TetherError{"值的型別不對"});
    return;
  }
  // Most settings take the truncated number, 333.7 as 333. The untruncated x goes along for
  // exposure compensation and the Bulb test.
  const int64_t n = int64_t(std::trunc(*x));
  q_.async([self = shared_from_this(), code, value, n, x = *x, completion = std::move(completion)] {
    std::optional<TetherError> error = self->applyProperty(code, n, x);
    self->main_.post([code, value, error, completion] {
      // Sent before the completion and only on success; it repeats the requested value and does
      // not read the camera again.
      if (!error) Output::shared().event("propertyChanged", JSONObject{{"code", hexCode16(code)}, {"value", value}});
      completion(error);
    });
  });
}

// The switch only chooses the SDK call, which then runs in one place below, where the released
// check and the error texts serve every setting.
std::optional<TetherError> FujiSession::applyProperty(uint16_t code, int64_t n, double x) {
  const std::string name = propertyName(code);
  const TetherError cannot{"這台相機不能改 " + name};
  sdk_handle h = h_;
  std::function<sdk_int()> write;
  switch (code) {
    case kPropWhiteBalance: write = [&] { return fsdk_set_wb_mode(h, n); }; break;
    case kPropAperture: write = [&] { return fsdk_set_aperture(h, n); }; break;
    case kPropShutterSpeed:
      // Both -1 and 4294967295 or more ask for Bulb, which the SDK takes as -1 with the flag set;
      // so the kBulb that readProperty reports can be written back.
      write = [&] { return n == -1 || x >= 4294967295.0 ? fsdk_set_shutter(h, -1, 1) : fsdk_set_shutter(h, n, 0); };
      break;
    case kPropExposureProgram: write = [&] { return fsdk_set_ae_mode(h, n == 5 ? 6 : n); }; break;
    case kPropISO: write = [&] { return fsdk_set_sensitivity(h, n); }; break;
    case kPropExposureCompensation: {
      // |x| < 2^63 keeps x * 30 / 1000 well inside the 64-bit integers.
      const int64_t bias = std::llround(x * 30.0 / 1000.0);
      // bias is captured by value because it goes out of scope at the end of this block, before
      // write runs. The other lambdas refer to variables that last until the function returns.
      write = [h, bias] { return fsdk_set_exposure_bias(h, bias); };
      break;
    }
    case kPropImageQuality: write = [&] { return fsdk_set_prop1(h, 0x2129, 1, n); }; break;
    case kPropRawCompression:
      // Adding one to the largest 64-bit integer would overflow.
      if (n == INT64_MAX) return TetherError{"值的型別不對"};
      write = [&] { return fsdk_set_prop1(h, 0x2150, 1, n + 1); };
      break;
    case kPropFocusPos: write = [&] { return fsdk_set_prop1(h, 0x2207, 1, n); }; break;
    case kPropFocusMode: write = [&] { return fsdk_set_prop1(h, 0x2201, 1, n); }; break;
    case kPropPriorityMode: write = [&] { return fsdk_set_priority(h, n); }; break;
    default: return cannot;
  }
  // Checked just before the call, since the handle may have been closed while this work waited in
  // the queue.
  if (released_) return TetherError{kCameraGone};
  const sdk_int r = write();
  if (r == 0) return std::nullopt;
  // This result gives the same message as an unknown property; other failures carry the SDK's own
  // error text.
  if (r == -2) return cannot;
  return TetherError{name + " 改不了（" + fujiSDKErrorText(h) + "）"};
}

}  // namespace kvt::fuji
