// The one engine object: the workers, the remembered analysis, the line loop, the dispatcher and the
// reply and progress writers. Requests run one at a time; each line gets exactly one reply line.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/Json.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/protocol/ReplyRecords.hpp"
#include "engine/protocol/RequestRecords.hpp"
#include "engine/retouch/Denoiser.hpp"
#include "engine/retouch/LocalAdjuster.hpp"
#include "engine/retouch/Retoucher.hpp"
#include "engine/wrapper/Loaded.hpp"

namespace kv {

class Engine {
 public:
  using Partial = PartialParams;
  // Receives each output line, line feed included; false when the output is gone.
  using LineWriter = std::function<bool(std::string_view)>;

  // Writes to standard output unless another writer is given.
  explicit Engine(LineWriter writer = nullptr);

  // Reads lines until the end of input, or until the output can no longer be written.
  void run(std::istream& in);
  // One trimmed, non-empty line: decode, dispatch, write one reply. Never throws.
  void handle(std::string_view line);
  // {"id":<currentId>,"progress":"<text>"}; the callers pass fixed words only.
  void progress(std::string_view text);

  bool outputClosed() const { return outputClosed_; }

  // Command handlers, one file each.
  LoadResult load(const LoadParams& p);
  Empty unload(const HandleParams& p);
  AnalyzeResult analyze(const AnalyzeParams& p, const std::optional<std::vector<double>>& cameraWhite);
  ImageResult render(const RenderParams& p, bool isExport, const std::optional<std::vector<double>>& cameraWhite);
  NeutralResult neutral(const NeutralParams& p);
  ExifResult exif(const ExifParams& p);
  HealSourceResult healSource(const HealSourceParams& p);
  SynthResult synth(const SynthParams& p);
  CameraProfilesResult cameraProfiles(const CameraProfilesParams& p);
  ImageResult renderWithLastAnalysis(const json::Value& line, bool isExport);
  ImageResult adjustFile(const AdjustFileParams& p);
  PingResult ping();
  DefaultsResult defaults();

  // The handle table and what the commands reach it through.
  const LoadedNegative& loaded(int64_t handle) const;
  LoadedNegative fullSource(int64_t handle);
  void applyCameraProfile(int64_t handle, const std::optional<std::vector<double>>& white);
  // The negative with the flat field applied when the source names one, and the outcome.
  std::pair<LoadedNegative, std::optional<std::string>> applyFlatField(const LoadedNegative& negative,
                                                                        const LoadSource& source, bool cameraNative);
  void writePreviewJPEG(const img::Image& image, const std::string& path);

  std::map<int64_t, Loaded> handles;
  Retoucher retoucher;
  Denoiser denoiser;
  LocalAdjuster adjuster;
  int64_t nextHandle = 1;
  std::optional<FilmBase> lastFilmBase;
  std::optional<std::vector<double>> lastCameraWhite;
  int64_t currentId = 0;
  img::ContextPtr previewContext;  // made on first use

  // One reply line; a result that cannot be encoded (a non-finite number) is answered with
  // {"id":<id>,"ok":false,"error":"encode failed"}.
  template <class Result>
  void writeResponse(int64_t id, const Result& result) {
    writeResult(id, encodeResult(result));
  }
  void writeError(int64_t id, const std::string& text) noexcept;

 private:
  void dispatch(const json::Value& line, const std::string& cmd);
  void writeResult(int64_t id, json::Value result);
  void writeLine(std::string line);

  LineWriter writer_;
  bool outputClosed_ = false;
};

}  // namespace kv
