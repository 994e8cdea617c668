// The settings records and tone curves on their own, so the fuzzer need not find a request around them.
#include <string>
#include <string_view>

#include "engine/platform/Json.hpp"
#include "engine/protocol/ConversionSettings.hpp"
#include "engine/protocol/EditSettings.hpp"
#include "engine/protocol/ToneCurve.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::json::Value v;
  try {
    v = kv::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const kv::json::DecodeError&) {
    return 0;
  }
  try {
    (void)kv::decodeConversionSettings(v, "");
  } catch (const kv::json::DecodeError&) {
  }
  try {
    (void)kv::decodeEditSettings(v, "");
  } catch (const kv::json::DecodeError&) {
  }
  try {
    (void)kv::decodeToneCurve(v, "");
  } catch (const kv::json::DecodeError&) {
  }
  return 0;
}
