// A Canon session's "props" and "set": eight camera properties read and written as PTP-style values
// through the value tables.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tether/protocol/PropertyVocabulary.hpp"
#include "tether/protocol/SetValue.hpp"
#include "tether/vendors/canon/CanonSdk.hpp"
#include "tether/vendors/canon/CanonSession.hpp"
#include "tether/vendors/canon/CanonValueTables.hpp"
#include "tether/vendors/canon/EdsErrorText.hpp"

namespace kvt::canon {

namespace {

constexpr uint16_t kPropImageQuality = 0xD018;
constexpr uint16_t kTypeUInt8 = 0x0002, kTypeInt16 = 0x0003, kTypeInt32 = 0x0005, kTypeUInt32 = 0x0006;

// Ties a property code to the SDK's property id. dataType is only reported to callers: reads and
// writes go through 4 bytes whatever it says, even for the battery's 8-bit type.
struct PropertyRow {
  uint16_t code;
  uint32_t edsId;
  uint16_t dataType;
  bool readOnly;
};

// A code without a row can be neither read nor set. The two read-only rows are the same two that
// hasChoices leaves out, so a change to one needs a look at the other.
constexpr PropertyRow kRows[] = {
    {kPropBattery, eds::kPropBatteryLevel, kTypeUInt8, true},
    {kPropWhiteBalance, eds::kPropWhiteBalance, kTypeInt32, false},
    {kPropAperture, eds::kPropAv, kTypeInt32, false},
    {kPropShutterSpeed, eds::kPropTv, kTypeUInt32, false},
    {kPropExposureProgram, eds::kPropAEMode, kTypeInt32, true},
    {kPropISO, eds::kPropIso, kTypeInt32, false},
    {kPropExposureCompensation, eds::kPropExposureComp, kTypeInt16, false},
    {kPropImageQuality, eds::kPropImageQuality, kTypeInt32, false},
};

// The pointer leads into the constant table, so it stays valid; null means the code is not
// supported.
const PropertyRow* rowOf(uint16_t code) {
  for (const PropertyRow& r : kRows)
    if (r.code == code) return &r;
  return nullptr;
}

// Gives a number for every code, so that a property stays readable when its table lacks the
// camera's value. An unknown white balance 5 becomes 0x9005, an unknown aperture or shutter speed
// 0, and an unknown ISO or quality the raw code. A battery reading of 100 or more counts as 100.
// The default case serves image quality, the one row not named above it.
int64_t currentValue(uint16_t code, uint32_t v) {
  switch (code) {
    case kPropBattery: return v >= 100 ? 100 : v;
    case kPropWhiteBalance: return canonWhiteBalance(v).value_or(0x9000 + int64_t(v));
    case kPropAperture: return canonAperture(v).value_or(0);
    case kPropShutterSpeed: return canonShutterMicroseconds(v).value_or(0);
    case kPropExposureProgram: return canonAEMode(v);
    case kPropISO: return canonISO(v).value_or(v);
    case kPropExposureCompensation: return canonExposureCompThousandths(v);
    default: return canonQuality(v).value_or(v);
  }
}

// The PTP-style value of an allowed code; nothing for a code the property's table does not hold.
std::optional<int64_t> choiceValue(uint16_t code, uint32_t c) {
  switch (code) {
    case kPropWhiteBalance: return canonWhiteBalance(c);
    case kPropAperture: return canonAperture(c);
    case kPropShutterSpeed: return canonShutterMicroseconds(c);
    case kPropISO: return canonISO(c);
    case kPropExposureCompensation: return canonExposureCompThousandths(c);
    case kPropImageQuality: return canonQuality(c);
    default: return std::nullopt;
  }
}

bool hasChoices(uint16_t code) { return code != kPropBattery && code != kPropExposureProgram; }

}  // namespace

// An empty list stands for a failed call as well as for a property with nothing to choose now. The
// count is held to 128, the entries an SDK descriptor has room for, so a reported 200 does not
// read past them.
std::vector<uint32_t> CanonSession::allowedCodes(uint32_t propertyId) {
  csdk_prop_desc_t desc{};
  if (csdk_prop_desc(cam_, propertyId, &desc) != 0 || desc.numElements < 1) return {};
  const int n = desc.numElements < 128 ? desc.numElements : 128;
  std::vector<uint32_t> codes;
  codes.reserve(size_t(n));
  for (int i = 0; i < n; ++i) codes.push_back(uint32_t(desc.values[i]));
  return codes;
}

// Nothing comes back for an unsupported code, a released camera or a failed read; the callers then
// leave the property out instead of reporting an error.
std::optional<PropertyDesc> CanonSession::readProperty(uint16_t code) {
  const PropertyRow* row = rowOf(code);
  if (!row || released_) return std::nullopt;
  uint32_t v = 0;
  if (csdk_get_prop(cam_, row->edsId, 0, 4, &v) != 0) return std::nullopt;
  PropertyDesc d;
  d.code = code;
  d.name = propertyName(code);
  d.dataType = row->dataType;
  d.readOnly = row->readOnly;
  d.current = PTPValue::ofInt(currentValue(code, v));
  // Two camera codes may translate to one value. The first is kept, in the camera's order, and
  // applyProperty likewise takes the first code that matches. The current value need not be among
  // the choices.
  if (hasChoices(code)) {
    for (uint32_t c : allowedCodes(row->edsId)) {
      std::optional<int64_t> value = choiceValue(code, c);
      if (!value) continue;
      const PTPValue choice = PTPValue::ofInt(*value);
      if (std::find(d.choices.begin(), d.choices.end(), choice) == d.choices.end()) d.choices.push_back(choice);
    }
  }
  return d;
}

// Unreadable codes are dropped, so the list may be shorter than the request and must be matched by
// code, not by position.
void CanonSession::properties(const std::vector<uint16_t>& codes, Completion<std::vector<PropertyDesc>> completion) {
  q_.async([self = shared_from_this(), codes, completion = std::move(completion)] {
    std::vector<PropertyDesc> list;
    for (uint16_t code : codes)
      if (std::optional<PropertyDesc> d = self->readProperty(code)) list.push_back(std::move(*d));
    self->main_.post([completion, list = std::move(list)] { completion(list); });
  });
}

// The value is read afresh and translated, so listeners get the same form as from properties(). If
// the read fails no event goes out.
void CanonSession::propertyDidChange(uint16_t code) {
  if (std::optional<PropertyDesc> d = readProperty(code))
    emit("propertyChanged", {{"code", hexCode16(code)}, {"value", d->current.json()}});
}

// A value of the wrong type is answered at once on the caller's thread, before anything is queued;
// other results arrive later through the main queue.
void CanonSession::setProperty(uint16_t code, const JSONValue& value, Done completion) {
  const std::optional<double> x = settableNumber(value);
  if (!x) {
    completion(TetherError{"值的型別不對"});
    return;
  }
  // Truncation goes toward zero: 5.9 becomes 5 and -0.5 becomes 0. The untruncated number travels
  // along for the bulb test in applyProperty.
  const int64_t n = int64_t(std::trunc(*x));
  q_.async([self = shared_from_this(), code, value, x = *x, n, completion = std::move(completion)] {
    std::optional<TetherError> error = self->applyProperty(code, x, n);
    // The event repeats the value the caller passed, not one read back, and is emitted before the
    // completion is posted.
    if (!error) self->emit("propertyChanged", {{"code", hexCode16(code)}, {"value", value}});
    self->main_.post([completion, error] { completion(error); });
  });
}

// Translates backwards without a reverse table: it walks the codes the camera allows now and takes
// the one whose value equals the wanted one. If three codes stand for ISO 100, 200 and 400, asking
// for 400 writes the third; asking for 300 is refused without a write.
std::optional<TetherError> CanonSession::applyProperty(uint16_t code, double x, int64_t n) {
  const PropertyRow* row = rowOf(code);
  if (!row || row->readOnly) return TetherError{"這台相機不能改 " + propertyName(code)};
  if (released_) return TetherError{propertyName(code) + " 改不了（" + edsErrorText(int32_t(eds::kSessionNotOpen)) + "）"};
  // A shutter value of 4294967295 (the largest 32-bit number) or more means bulb and is replaced
  // by the table's bulb value. A value such as 8000, that is 1/125 s, is looked up as it is.
  const int64_t wanted = code == kPropShutterSpeed && x >= 4294967295.0 ? kBulbMicroseconds : n;
  std::optional<uint32_t> match;
  for (uint32_t c : allowedCodes(row->edsId)) {
    // An empty choice never equals a number, so codes the table does not know are passed over.
    if (choiceValue(code, c) == wanted) {
      match = c;
      break;
    }
  }
  if (!match) return TetherError{"相機現在不能設成這個值"};
  const uint32_t written = *match;
  if (csdk_error r = csdk_set_prop(cam_, row->edsId, 0, 4, &written))
    return TetherError{propertyName(code) + " 改不了（" + edsErrorText(int32_t(r)) + "）"};
  return std::nullopt;
}

}  // namespace kvt::canon
