#include "engine/platform/Utf8.hpp"
#include "engine/retouch/Finisher.hpp"

namespace kv::Finisher {
namespace {

constexpr double kMaxPpi = 1e6;

}  // namespace

imageio::WriteProperties metadata(const FinishParams& f) {
  imageio::WriteProperties p;
  imageio::TiffProperties tiff;
  tiff.software = "korvalinde";
  // Beyond a million pixels an inch no file type stores the value faithfully (PNG counts whole
  // pixels a metre in 31 bits); such a value is written as no resolution.
  if (f.ppi && *f.ppi > 0 && *f.ppi <= kMaxPpi) {
    p.dpiWidth = p.dpiHeight = *f.ppi;
    tiff.xResolution = tiff.yResolution = *f.ppi;
    tiff.resolutionUnit = 2;
  }
  imageio::IptcProperties iptc;
  if (f.meta) {
    auto trimmed = [](const std::optional<std::string>& s) -> std::optional<std::string> {
      if (!s) return std::nullopt;
      const std::string t(trimWhitespaceAndNewlines(*s));
      if (t.empty()) return std::nullopt;
      return t;
    };
    if (auto artist = trimmed(f.meta->artist)) {
      tiff.artist = *artist;
      iptc.byline = {*artist};
    }
    if (auto copyright = trimmed(f.meta->copyright)) tiff.copyright = iptc.copyrightNotice = *copyright;
    if (auto description = trimmed(f.meta->description)) tiff.imageDescription = iptc.captionAbstract = *description;
  }
  p.tiff = tiff;
  if (!iptc.empty()) p.iptc = iptc;
  return p;
}

}  // namespace kv::Finisher
