/*
 * Turns the metadata of a whole file in memory into optional property groups, pulls out its
 * embedded thumbnail, and builds EXIF and IPTC blocks from such groups again. Reading goes from
 * exiv2's containers through find, which yields a pointer or null, into text, number or integer,
 * which pass null on as an empty optional, so a missing tag needs no check at the call. The
 * reading and encoding functions set exiv2 up before they use it and turn a throw into an empty
 * result, except that readMetadata keeps what it had stored by then.
 */
#include "engine/platform/imageio/Metadata.hpp"

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <mutex>

namespace kv::imageio::detail {

// Threads that arrive during the first call wait in call_once until the setup is done; the XMP
// parser's initialisation is not thread-safe on its own.
void initExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
    // CR3 files are ISO base media files; exiv2 reads their metadata only when asked to.
    Exiv2::enableBMFF(true);
  });
}

namespace {


// The pointer aims into `d`, so it is good only while the image that owns the container lives. A
// tag without components counts as absent, so a caller that gets a pointer can read component 0.
template <class Data, class Key>
const Exiv2::Metadatum* find(const Data& d, const char* key) {
  auto it = d.findKey(Key(key));
  if (it == d.end() || it->count() == 0) return nullptr;
  return &*it;
}

// Padding NULs at the end are cut off: "abc\0\0" reads as "abc". A value that ends up empty is
// still a value, so it marks its group as found.
std::optional<std::string> text(const Exiv2::Metadatum* m) {
  if (!m) return std::nullopt;
  std::string s = m->toString();
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Component `i` as a finite double, whatever type the file stored it in; an index past the end
// gives nothing.
std::optional<double> number(const Exiv2::Metadatum* m, long i = 0) {
  if (!m || i >= long(m->count())) return std::nullopt;
  double v;
  switch (m->typeId()) {
    case Exiv2::unsignedRational: case Exiv2::signedRational: {
      Exiv2::Rational r = m->toRational(i);
      // Damaged or "unknown" values come as n/0. A proper one such as 1/200 gives 0.005.
      if (r.second == 0) return std::nullopt;
      v = double(r.first) / double(r.second);
      break;
    }
    case Exiv2::asciiString: case Exiv2::string: case Exiv2::undefined: case Exiv2::comment: {
      try {
        std::string s = m->toString();
        size_t used = 0;
        // stod takes the leading number and ignores the rest, so "50 mm" gives 50. Text without a
        // number, or one too large for a double, throws and reads as nothing.
        v = std::stod(s, &used);
        if (used == 0) return std::nullopt;
      } catch (...) {
        return std::nullopt;
      }
      break;
    }
    default:
      v = double(m->toFloat(i));
      // Integer types are read again through toLong, because a float holds whole numbers exactly
      // only up to 2^24: 16777217 would come back as 16777216.
      if (m->typeId() != Exiv2::tiffFloat && m->typeId() != Exiv2::tiffDouble) v = double(m->toLong(i));
  }
  // Float tags can hold NaN or infinity, and stod accepts "nan" and "inf".
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// The range is checked before the cast, since converting a double that does not fit an int is
// undefined. Fractions are cut towards zero: 2.9 gives 2.
std::optional<int> integer(const Exiv2::Metadatum* m) {
  auto v = number(m);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return int(*v);
}

const Exiv2::Metadatum* exif(const Exiv2::ExifData& d, const char* key) {
  return find<Exiv2::ExifData, Exiv2::ExifKey>(d, key);
}

// Zero, negative and NaN values become 0/1, and whole numbers keep the denominator 1, so 300 is
// stored as 300/1.
Exiv2::URational toRational(double v) {
  if (!(v > 0) || !std::isfinite(v)) return {0, 1};
  if (v == std::floor(v) && v < 4e9) return {uint32_t(v), 1};
  // Four decimals, fewer when the numerator would outgrow 32 bits: 72.5 becomes 725000/10000,
  // while 500000.5 would need 5e9 and so becomes 500000500/1000.
  uint32_t den = 10000;
  while (den > 1 && v * den > 4e9) den /= 10;
  return {uint32_t(std::lround(v * den)), den};
}

}  // namespace

// Groups are stored one after the other as they are finished, so an exception in a later group
// leaves the earlier ones in `p`.
void readMetadata(const uint8_t* data, size_t size, ImageProperties& p) {
  if (!data || size == 0) return;
  initExiv2();
  try {
    auto image = Exiv2::ImageFactory::open(data, long(size));
    if (!image.get()) return;
    image->readMetadata();
    const Exiv2::ExifData& e = image->exifData();
    if (auto* o = exif(e, "Exif.Image.Orientation")) {
      if (auto v = integer(o)) p.orientation = *v;  // a float beyond int is no orientation
    }
    TiffProperties t;
    bool anyTiff = false;
    // The assignment inside the condition is meant: the field takes the result either way, and the
    // flag rises only when there is a value.
    auto tiffText = [&](std::optional<std::string>& f, const char* key) {
      if ((f = text(exif(e, key)))) anyTiff = true;
    };
    tiffText(t.make, "Exif.Image.Make");
    tiffText(t.model, "Exif.Image.Model");
    tiffText(t.software, "Exif.Image.Software");
    tiffText(t.artist, "Exif.Image.Artist");
    tiffText(t.copyright, "Exif.Image.Copyright");
    tiffText(t.imageDescription, "Exif.Image.ImageDescription");
    tiffText(t.dateTime, "Exif.Image.DateTime");
    if ((t.orientation = integer(exif(e, "Exif.Image.Orientation")))) anyTiff = true;
    if ((t.xResolution = number(exif(e, "Exif.Image.XResolution")))) anyTiff = true;
    if ((t.yResolution = number(exif(e, "Exif.Image.YResolution")))) anyTiff = true;
    if ((t.resolutionUnit = integer(exif(e, "Exif.Image.ResolutionUnit")))) anyTiff = true;
    // Without a single value the caller's group stays as it was, instead of being replaced by an
    // empty one.
    if (anyTiff) p.tiff = t;

    ExifProperties x;
    bool anyExif = false;
    auto num = [&](std::optional<double>& f, const char* key) {
      if ((f = number(exif(e, key)))) anyExif = true;
    };
    auto str = [&](std::optional<std::string>& f, const char* key) {
      if ((f = text(exif(e, key)))) anyExif = true;
    };
    num(x.exposureTime, "Exif.Photo.ExposureTime");
    num(x.fNumber, "Exif.Photo.FNumber");
    num(x.focalLength, "Exif.Photo.FocalLength");
    num(x.focalLengthIn35mmFilm, "Exif.Photo.FocalLengthIn35mmFilm");
    num(x.subjectDistance, "Exif.Photo.SubjectDistance");
    num(x.exposureBiasValue, "Exif.Photo.ExposureBiasValue");
    num(x.apertureValue, "Exif.Photo.ApertureValue");
    num(x.shutterSpeedValue, "Exif.Photo.ShutterSpeedValue");
    str(x.lensMake, "Exif.Photo.LensMake");
    str(x.lensModel, "Exif.Photo.LensModel");
    str(x.bodySerialNumber, "Exif.Photo.BodySerialNumber");
    str(x.dateTimeOriginal, "Exif.Photo.DateTimeOriginal");
    str(x.dateTimeDigitized, "Exif.Photo.DateTimeDigitized");
    // This tag may hold several values; the unreadable ones are left out, and the tag counts only
    // if at least one remains.
    if (auto* iso = exif(e, "Exif.Photo.ISOSpeedRatings")) {
      for (long i = 0; i < long(iso->count()); ++i)
        if (auto v = number(iso, i)) x.isoSpeedRatings.push_back(*v);
      anyExif = anyExif || !x.isoSpeedRatings.empty();
    }
    if ((x.pixelXDimension = integer(exif(e, "Exif.Photo.PixelXDimension")))) anyExif = true;
    if ((x.pixelYDimension = integer(exif(e, "Exif.Photo.PixelYDimension")))) anyExif = true;
    if (anyExif) p.exif = x;

    const Exiv2::XmpData& xmp = image->xmpData();
    ExifAuxProperties aux;
    aux.lensModel = text(find<Exiv2::XmpData, Exiv2::XmpKey>(xmp, "Xmp.aux.Lens"));
    aux.serialNumber = text(find<Exiv2::XmpData, Exiv2::XmpKey>(xmp, "Xmp.aux.SerialNumber"));
    if (aux.lensModel || aux.serialNumber) p.exifAux = aux;

    const Exiv2::IptcData& ip = image->iptcData();
    IptcProperties iptc;
    for (const auto& d : ip) {
      std::string key = d.key();
      if (key == "Iptc.Application2.Byline") iptc.byline.push_back(d.toString());
      else if (key == "Iptc.Application2.Copyright" && !iptc.copyrightNotice) iptc.copyrightNotice = d.toString();
      else if (key == "Iptc.Application2.Caption" && !iptc.captionAbstract) iptc.captionAbstract = d.toString();
    }
    if (!iptc.empty()) p.iptc = iptc;
  } catch (...) {
    // Damaged metadata reads as none.
  }
}

std::optional<std::vector<uint8_t>> exifThumbnail(const uint8_t* data, size_t size) {
  if (!data || size == 0) return std::nullopt;
  initExiv2();
  try {
    auto image = Exiv2::ImageFactory::open(data, long(size));
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    Exiv2::ExifThumbC thumb(image->exifData());
    // The type is an empty string when there is no thumbnail, so this test covers that case too;
    // TIFF thumbnails are refused.
    if (std::string(thumb.mimeType()) != "image/jpeg") return std::nullopt;
    Exiv2::DataBuf buf = thumb.copy();
    if (buf.size_ <= 4 || !buf.pData_) return std::nullopt;
    // The DataBuf frees its memory on return, so the bytes are copied out.
    return std::vector<uint8_t>(buf.pData_, buf.pData_ + buf.size_);
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<uint8_t> encodeExif(const TiffProperties& t) {
  initExiv2();
  try {
    Exiv2::ExifData e;
    // Indexing creates the tag, so it must happen only when there is a value to store.
    auto put = [&](const char* key, const std::optional<std::string>& v) {
      if (v) e[key] = *v;
    };
    put("Exif.Image.Make", t.make);
    put("Exif.Image.Model", t.model);
    put("Exif.Image.Software", t.software);
    put("Exif.Image.Artist", t.artist);
    put("Exif.Image.Copyright", t.copyright);
    put("Exif.Image.ImageDescription", t.imageDescription);
    put("Exif.Image.DateTime", t.dateTime);
    // Values outside 1 to 8 name no EXIF orientation and are left out. The cast also picks the
    // tag's type, an unsigned short.
    if (t.orientation && *t.orientation >= 1 && *t.orientation <= 8) e["Exif.Image.Orientation"] = uint16_t(*t.orientation);
    if (t.xResolution) e["Exif.Image.XResolution"] = toRational(*t.xResolution);
    if (t.yResolution) e["Exif.Image.YResolution"] = toRational(*t.yResolution);
    if (t.resolutionUnit) e["Exif.Image.ResolutionUnit"] = uint16_t(*t.resolutionUnit);
    if (e.empty()) return {};
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, e);
    return std::vector<uint8_t>(blob.begin(), blob.end());
  } catch (...) {
    return {};
  }
}

std::vector<uint8_t> encodeIptc(const IptcProperties& i) {
  if (i.empty()) return {};
  initExiv2();
  try {
    Exiv2::IptcData d;
    // ESC % G: the records are UTF-8.
    d["Iptc.Envelope.CharacterSet"] = std::string("\x1b%G");
    // Added one by one, because indexing by key would find the first byline again and overwrite
    // it.
    for (const auto& name : i.byline) {
      Exiv2::Value::AutoPtr v = Exiv2::Value::create(Exiv2::string);
      v->read(name);
      d.add(Exiv2::IptcKey("Iptc.Application2.Byline"), v.get());
    }
    if (i.copyrightNotice) d["Iptc.Application2.Copyright"] = *i.copyrightNotice;
    if (i.captionAbstract) d["Iptc.Application2.Caption"] = *i.captionAbstract;
    Exiv2::DataBuf buf = Exiv2::IptcParser::encode(d);
    if (!buf.pData_ || buf.size_ <= 0) return {};
    return std::vector<uint8_t>(buf.pData_, buf.pData_ + buf.size_);
  } catch (...) {
    return {};
  }
}

}  // namespace kv::imageio::detail
