// Engine request lines: the bounded line reader, the JSON parser and every command's records.
#include <sstream>
#include <string>

#include "engine/platform/Json.hpp"
#include "engine/protocol/RequestRecords.hpp"
#include "engine/wrapper/RequestLine.hpp"

namespace {

// Each record decoder runs in its own try block, so a record that refuses the line does not keep
// the next decoder from seeing it. Only DecodeError is expected; another exception escapes to the
// fuzzer.
template <class F>
void tryDecode(const kv::json::Value& line, F decode) {
  try {
    (void)kv::decodeParams(line, decode);
  } catch (const kv::json::DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string text;
  // A small bound so the too-long path is reached too.
  while (kv::readRequestLine(in, text, 4096) != kv::LineRead::end) {
    kv::json::Value line;
    try {
      // After an over-long line `text` is empty, so the parser is given an empty string then.
      line = kv::json::parse(text);
      (void)kv::decodeEnvelope(line);
    } catch (const kv::json::DecodeError&) {
      // Without a parsed value and a valid envelope the record decoders are skipped, and reading
      // goes on with the next line of the same input.
      continue;
    }
    tryDecode(line, kv::decodeHandleParams);
    tryDecode(line, kv::decodeLoadParams);
    tryDecode(line, kv::decodeAnalyzeParams);
    tryDecode(line, kv::decodeRenderParams);
    tryDecode(line, kv::decodeNeutralParams);
    tryDecode(line, kv::decodePathParams);
    tryDecode(line, kv::decodeHealSourceParams);
    tryDecode(line, kv::decodeCameraProfilesParams);
    tryDecode(line, kv::decodeAdjustFileParams);
    tryDecode(line, kv::decodePartialParams);
    tryDecode(line, kv::decodeCameraWhiteParams);
    kv::json::release(line);
  }
  return 0;
}
