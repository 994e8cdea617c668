// Request records of the finishing of an exported file: size, sharpening, watermark, metadata,
// file-size limit, resolution and bit depth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kv {

struct WatermarkParams {
  std::string text;  // lines separated by line feeds
  std::optional<std::string> anchor;
  std::optional<double> size;
  std::optional<double> opacity;
  std::optional<std::string> color;
  std::optional<bool> shadow;
  bool operator==(const WatermarkParams&) const = default;
};

struct MetaParams {
  std::optional<std::string> artist, copyright, description;
  bool operator==(const MetaParams&) const = default;
};

struct FinishParams {
  std::optional<double> longEdge;  // pixels
  std::optional<std::string> sharpen;
  std::optional<std::string> sharpenAmount;
  std::optional<WatermarkParams> watermark;
  std::optional<MetaParams> meta;
  std::optional<int64_t> limitKb;  // kilobytes of 1024 bytes
  std::optional<double> ppi;
  std::optional<double> megapixels;
  std::optional<int64_t> bitDepth;
  // Whether any finishing work is asked for.
  bool needsFinishing() const;
  bool operator==(const FinishParams&) const = default;
};

FinishParams decodeFinishParams(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeFinishParams(const FinishParams& f);
WatermarkParams decodeWatermarkParams(const nlohmann::json& v, const std::string& path);
MetaParams decodeMetaParams(const nlohmann::json& v, const std::string& path);

}  // namespace kv
