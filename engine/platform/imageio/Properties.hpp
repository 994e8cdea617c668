// Properties of one image of a file, grouped as the platform reader groups them: the top level
// (pixel facts, orientation, resolution) and the TIFF, EXIF, EXIF auxiliary and IPTC groups. A group
// is present when the file holds any entry of it; an entry is present when the file holds it in a
// usable form. The same groups, filled by the caller, say what a writer puts into a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::imageio {

struct TiffProperties {
  std::optional<std::string> make, model, software, artist, copyright, imageDescription, dateTime;
  std::optional<int> orientation;
  std::optional<double> xResolution, yResolution;
  std::optional<int> resolutionUnit;  // 2 inches, 3 centimetres
  bool operator==(const TiffProperties&) const = default;
};

struct ExifProperties {
  std::optional<double> exposureTime;      // seconds
  std::optional<double> fNumber;
  std::vector<double> isoSpeedRatings;     // empty when absent
  std::optional<double> focalLength;       // millimetres
  std::optional<double> focalLengthIn35mmFilm;
  std::optional<double> subjectDistance;   // metres, as stored
  std::optional<double> exposureBiasValue; // EV
  std::optional<double> apertureValue, shutterSpeedValue;  // APEX
  std::optional<std::string> lensMake, lensModel, bodySerialNumber;
  std::optional<std::string> dateTimeOriginal, dateTimeDigitized;
  std::optional<int> pixelXDimension, pixelYDimension;
  bool operator==(const ExifProperties&) const = default;
};

struct ExifAuxProperties {
  std::optional<std::string> lensModel, serialNumber;
  bool operator==(const ExifAuxProperties&) const = default;
};

struct IptcProperties {
  std::vector<std::string> byline;  // creators, in file order
  std::optional<std::string> copyrightNotice, captionAbstract;
  bool empty() const { return byline.empty() && !copyrightNotice && !captionAbstract; }
  bool operator==(const IptcProperties&) const = default;
};

enum class ColorModel { rgb, gray };

struct ImageProperties {
  int pixelWidth = 0, pixelHeight = 0;
  int depth = 0;               // bits per sample as stored (8, 16, 32)
  bool isFloat = false;        // samples are floating point
  bool hasAlpha = false;
  ColorModel colorModel = ColorModel::rgb;
  std::optional<std::string> profileName;  // description of the embedded ICC profile
  std::optional<int64_t> orientation;      // EXIF/TIFF orientation as stored, unchecked
  std::optional<double> dpiWidth, dpiHeight;
  std::optional<TiffProperties> tiff;
  std::optional<ExifProperties> exif;
  std::optional<ExifAuxProperties> exifAux;
  std::optional<IptcProperties> iptc;
  bool operator==(const ImageProperties&) const = default;
};

}  // namespace kv::imageio
