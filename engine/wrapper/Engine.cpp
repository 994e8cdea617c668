/*
 * Reads request lines, turns each into one command call and writes the reply. Control runs from
 * run() through handle(), which catches whatever a command throws, to dispatch(), which decodes
 * the parameters the command needs. Replies and progress share currentId and the outputClosed_
 * flag; once a write fails, nothing more is written and the loop ends.
 */
#include "engine/wrapper/Engine.hpp"

#include <cerrno>
#include <cstdio>
#include <new>
#include <unistd.h>

#include "engine/platform/Utf8.hpp"
#include "engine/wrapper/RequestLine.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PipelineError.hpp"

namespace kv {

namespace {

// One write per line; a short write is continued, an interrupted one retried.
bool writeStdout(std::string_view bytes) {
  // A write may take fewer bytes than asked: if 4096 of 10000 go out, the loop goes on with the
  // remaining 5904.
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the camera white out of the same line a second time, from the film base override for
// analyze and from the film base for render and export.
std::optional<std::vector<double>> cameraWhiteOf(const json::Value& line, bool fromOverride) {
  try {
    const CameraWhiteParams p = decodeParams(line, decodeCameraWhiteParams);
    const auto& base = fromOverride ? p.filmBaseOverride : p.filmBase;
    if (base) return base->cameraWhite;
  } catch (const json::DecodeError&) {
    // A second reading that fails only means no camera white.
  }
  return std::nullopt;
}

}  // namespace

// An empty writer, the default, is replaced by standard output, so writer_ is always callable.
Engine::Engine(LineWriter writer) : writer_(writer ? std::move(writer) : LineWriter(writeStdout)) {}

void Engine::run(std::istream& in) {
  std::string raw;
  for (;;) {
    if (outputClosed_) return;
    const LineRead got = readRequestLine(in, raw, kMaxRequestLineBytes);
    if (got == LineRead::end) return;
    if (got == LineRead::tooLong) {
      // The id was never parsed, so the error goes out under id 0, and reading continues with the
      // next line.
      writeError(0, "bad request: dataCorrupted: The request line is longer than " +
                        std::to_string(kMaxRequestLineBytes) + " bytes.");
      continue;
    }
    try {
      const std::string line = toValidUtf8(raw);
      const std::string_view trimmed = trimTabsAndSpaceSeparators(line);
      if (trimmed.empty()) continue;
      // trimmed is a view into line, which therefore has to live until handle() returns.
      handle(trimmed);
    } catch (const std::bad_alloc&) {
      writeError(0, "bad request: out of memory");
    }
  }
}

void Engine::handle(std::string_view text) {
  json::Value line;
  // Declared after line and so destroyed before it: the release runs on every way out while the
  // value still exists.
  struct Release {
    json::Value& v;
    ~Release() { json::release(v); }
  } release{line};
  Envelope head;
  try {
    line = json::parse(text);
    head = decodeEnvelope(line);
  } catch (const json::DecodeError& e) {
    writeError(0, "bad request: " + e.description());
    return;
  } catch (const std::bad_alloc&) {
    writeError(0, "bad request: out of memory");
    return;
  }
  // Set before dispatch, because progress lines sent during the command carry this id.
  currentId = head.id;
  try {
    // Handlers are tried from top to bottom, so the engine's own error types, which carry their
    // own texts, stand before the general std::exception.
    dispatch(line, head.cmd);
  } catch (const json::DecodeError& e) {
    writeError(head.id, e.description());
  } catch (const EngineError& e) {
    writeError(head.id, e.description());
  } catch (const PipelineError& e) {
    writeError(head.id, e.userText());
  } catch (const std::bad_alloc&) {
    writeError(head.id, "out of memory");
  } catch (const std::exception& e) {
    writeError(head.id, e.what());
  } catch (...) {
    writeError(head.id, "unknown error");
  }
}

void Engine::dispatch(const json::Value& line, const std::string& cmd) {
  const int64_t id = currentId;
  if (cmd == "ping") return writeResponse(id, ping());
  if (cmd == "defaults") return writeResponse(id, defaults());
  if (cmd == "load") return writeResponse(id, load(decodeParams(line, decodeLoadParams)));
  if (cmd == "unload") return writeResponse(id, unload(decodeParams(line, decodeHandleParams)));
  if (cmd == "analyze") {
    const AnalyzeParams p = decodeParams(line, decodeAnalyzeParams);
    return writeResponse(id, analyze(p, cameraWhiteOf(line, true)));
  }
  // Both commands take the same parameters and differ only in the flag passed to render().
  if (cmd == "render" || cmd == "export") {
    const RenderParams p = decodeParams(line, decodeRenderParams);
    return writeResponse(id, render(p, cmd == "export", cameraWhiteOf(line, false)));
  }
  if (cmd == "neutral") return writeResponse(id, neutral(decodeParams(line, decodeNeutralParams)));
  if (cmd == "exif") return writeResponse(id, exif(decodeParams(line, decodePathParams)));
  if (cmd == "healSource") return writeResponse(id, healSource(decodeParams(line, decodeHealSourceParams)));
  if (cmd == "synth") return writeResponse(id, synth(decodeParams(line, decodePathParams)));
  if (cmd == "cameraProfiles")
    return writeResponse(id, cameraProfiles(decodeParams(line, decodeCameraProfilesParams)));
  if (cmd == "__render_with_last_analysis") return writeResponse(id, renderWithLastAnalysis(line, false));
  if (cmd == "__export_with_last_analysis") return writeResponse(id, renderWithLastAnalysis(line, true));
  if (cmd == "__adjust_file") return writeResponse(id, adjustFile(decodeParams(line, decodeAdjustFileParams)));
  throw EngineError("unknown cmd: " + cmd);
}

void Engine::writeResult(int64_t id, json::Value result) {
  // Unlike an error line, a result that fails on memory is answered by handle()'s catch.
  json::Value response{{"id", id}, {"ok", true}, {"result", std::move(result)}};
  // Encoding finishes before anything is written, so a failed encoding never leaves half a reply
  // in the output.
  if (auto text = json::write(response)) {
    writeLine(*text + "\n");
    return;
  }
  // The encoder refuses non-finite numbers; the result is lost but the request is answered.
  writeLine("{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"encode failed\"}\n");
}

void Engine::writeError(int64_t id, const std::string& text) noexcept {
  try {
    // Building the reply allocates memory and may throw; this function is noexcept, so an escaping
    // exception would end the process.
    json::Value response{{"id", id}, {"ok", false}, {"error", text}};
    writeLine(json::write(response).value_or("{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"encode failed\"}") +
              "\n");
  } catch (...) {
    // Out of memory even for the error text: the short line still answers the request.
    static const char kLine[] = "{\"id\":";
    // A fixed buffer needs no heap. The longest line, with a 20-character id, has 63 characters
    // and fits.
    char buf[96];
    const int n = std::snprintf(buf, sizeof buf, "%s%lld,\"ok\":false,\"error\":\"out of memory\"}\n", kLine,
                                static_cast<long long>(id));
    try {
      // Calls the writer directly, because writeLine() takes a std::string and would have to
      // allocate again.
      if (n > 0 && !outputClosed_ && !writer_(std::string_view(buf, size_t(n)))) outputClosed_ = true;
    } catch (...) {
    }
  }
}

void Engine::progress(std::string_view text) {
  writeLine("{\"id\":" + std::to_string(currentId) + ",\"progress\":\"" + std::string(text) + "\"}\n");
}

void Engine::writeLine(std::string line) {
  if (outputClosed_) return;
  // The flag is never reset; run() looks at it before reading the next line.
  if (!writer_(line)) outputClosed_ = true;
}

}  // namespace kv
