// Damaged and hostile files behind every command that opens one: each gets an error reply or a
// correct result, nothing half-written is left behind, and the engine answers the next request.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "tests/engine/ScratchFolder.hpp"
#include "tests/engine/TestData.hpp"
#include "tests/engine/wrapper/EngineSession.hpp"

namespace fs = std::filesystem;
using namespace kv;
using J = nlohmann::json;

namespace {

using Bytes = std::string;

// Reads raw characters, so no whitespace is skipped. A path that can't be opened gives an empty
// string, not an error.
Bytes bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed within the statement and the file is
// complete on return.
void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Low byte first, whatever the machine's own byte order: 0x0102 is appended as 02 01.
void put16(Bytes& b, uint16_t v) { b += char(v & 255), b += char(v >> 8); }
// Low half first, so a small number also reads correctly as a SHORT in the first two bytes: 8
// becomes 08 00 00 00.
void put32(Bytes& b, uint32_t v) { put16(b, uint16_t(v)), put16(b, uint16_t(v >> 16)); }

// A little-endian TIFF header whose first directory, of `entries` entries, follows at offset 8.
Bytes tiffHead(uint16_t entries) {
  // The length is given because the literal holds a zero byte; without it the string would end
  // after II* and shift all that follows.
  Bytes b("II*\0", 4);
  put32(b, 8);
  put16(b, entries);
  return b;
}

// Appends 12 bytes. The last four hold the value itself if it fits there, and otherwise the file
// offset of the values; the caller must pass the right one.
void tiffEntry(Bytes& b, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  put16(b, tag), put16(b, type), put32(b, count), put32(b, value);
}

// A grey 8-bit Deflate TIFF of w × h black pixels whose strips are real: about a thousandth of
// the pixels in bytes, so its size is plausible for what it declares.
Bytes deflateTiff(uint32_t w, uint32_t h) {
  // Rounds up so that a part-filled last strip counts: 40000 rows give 625 strips, 40001 would
  // give 626.
  const uint32_t rows = 64, strips = (h + rows - 1) / rows;
  // One strip is compressed once and its bytes are appended for all strips, so a 40000 × 40000
  // picture needs just 2,560,000 bytes of pixels in memory.
  const std::vector<uint8_t> zeros(size_t(rows) * w, 0);
  std::vector<uint8_t> strip(compressBound(uLong(zeros.size())));
  // Goes in as the buffer's capacity and comes back from compress2 as the compressed size, which
  // is why the code below uses it and not strip.size().
  uLongf length = uLongf(strip.size());
  compress2(strip.data(), &length, zeros.data(), uLong(zeros.size()), 9);
  const uint16_t entries = 9;
  // Worked out before anything is written: header 8, entry count 2, nine entries of 12 and the
  // next-directory link 4 put the offset table at 122. With 625 strips the size table starts at
  // 2622 and the data at 5122. The appends below must keep this order.
  const uint32_t offsetsAt = 8 + 2 + 12 * entries + 4, countsAt = offsetsAt + 4 * strips, dataAt = countsAt + 4 * strips;
  Bytes b = tiffHead(entries);
  const auto entry = [&b](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    tiffEntry(b, tag, type, count, value);
  };
  // Tags go in ascending order, as TIFF requires, and their number must equal entries, or the
  // computed offsets no longer fit.
  entry(256, 4, 1, w), entry(257, 4, 1, h), entry(258, 3, 1, 8), entry(259, 3, 1, 8), entry(262, 3, 1, 1);
  entry(273, 4, strips, offsetsAt), entry(277, 3, 1, 1), entry(278, 4, 1, rows), entry(279, 4, strips, countsAt);
  put32(b, 0);
  for (uint32_t i = 0; i < strips; ++i) put32(b, dataAt + i * uint32_t(length));
  for (uint32_t i = 0; i < strips; ++i) put32(b, uint32_t(length));
  for (uint32_t i = 0; i < strips; ++i) b.append(reinterpret_cast<const char*>(strip.data()), length);
  return b;
}

// A PNG whose header claims w × h; the rest is one empty data chunk and the end.
Bytes pngClaiming(uint32_t w, uint32_t h) {
  // The length field counts the data alone, while the CRC covers type and data; both are
  // big-endian, hence the loops from the top byte down. The CRCs are right, so the checksums give
  // a reader no reason to stop before the claimed size.
  const auto chunk = [](const char* type, const Bytes& data) {
    Bytes c;
    for (int i = 3; i >= 0; --i) c += char((data.size() >> (8 * i)) & 255);
    Bytes body = std::string(type, 4) + data;
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    c += body;
    for (int i = 3; i >= 0; --i) c += char((crc >> (8 * i)) & 255);
    return c;
  };
  Bytes ihdr;
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) ihdr += char((v >> (8 * i)) & 255);
  // Bit depth 8 and colour type 2, which is RGB, then three zero bytes that the explicit length
  // keeps in the string.
  ihdr += Bytes("\x08\x02\x00\x00\x00", 5);
  return Bytes("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", Bytes("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
         chunk("IEND", "");
}

// A 64 × 48 RGB float TIFF, uncompressed, every sample `value`.
Bytes floatTiff(float value) {
  const uint32_t w = 64, h = 48, bytes = w * h * 3 * 4;
  const uint16_t entries = 9;
  // Three SHORTs take 6 bytes and don't fit into an entry's four, so bit depths and sample formats
  // are stored at 122 and 128, and the pixels start at 134.
  const uint32_t bitsAt = 8 + 2 + 12 * entries + 4, formatAt = bitsAt + 6, dataAt = formatAt + 6;
  Bytes b = tiffHead(entries);
  const auto entry = [&b](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    tiffEntry(b, tag, type, count, value);
  };
  // There is no compression entry, since TIFF's default is none. With a single strip, its offset
  // and size stand directly in their entries.
  entry(256, 4, 1, w), entry(257, 4, 1, h), entry(258, 3, 3, bitsAt), entry(262, 3, 1, 2), entry(273, 4, 1, dataAt);
  entry(277, 3, 1, 3), entry(278, 4, 1, h), entry(279, 4, 1, bytes), entry(339, 3, 3, formatAt);
  put32(b, 0);
  for (int i = 0; i < 3; ++i) put16(b, 32);
  for (int i = 0; i < 3; ++i) put16(b, 3);  // IEEE float
  uint32_t bits = 0;
  // Copies the bit pattern unchanged, so NaN and infinity reach the file as they are.
  std::memcpy(&bits, &value, 4);
  for (uint32_t i = 0; i < w * h * 3; ++i) put32(b, bits);
  return b;
}

// An 8-bit TIFF in a colour space no device has: primaries far outside XYZ, a gamma of almost 0.
Bytes hostileSpaceTiff() {
  const color::Mat3 primaries = {1e30, -1e30, 3e-30, 7e25, 1e-30, -4e28, 1e30, 1e30, 1e30};
  const auto space = color::ColorSpace::calibratedRGB({0.9642, 1, 0.8249}, {1e-6, 40, 1e-6}, primaries, "hostile");
  // If no colour space comes back for these numbers, sRGB takes its place and the case still has a
  // picture.
  auto b = img::Bitmap::allocate(64, 48, img::PixelFormat::RGBA8, space ? space : color::srgb());
  // Covers 4 × width bytes, so alpha varies along with the colours. Values wrap at 256: in row 0,
  // byte 36 is 252 and byte 37 is 3.
  for (int y = 0; y < b->height; ++y)
    for (int x = 0; x < 4 * b->width; ++x) b->row(y)[x] = uint8_t(x * 7 + y);
  const auto bytes = imageio::encodeImage(*b, imageio::ImageType::tiff, {});
  // A failed encode fails the test without stopping it; the case then runs with an empty file.
  EXPECT_TRUE(bytes);
  return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes();
}

// A little-endian TIFF with every element of IFD0's `tag` set to `value` (LONG, SHORT or RATIONAL).
Bytes withIfd0Value(Bytes b, uint16_t tag, uint32_t value) {
  // The casts matter where char is signed: a byte such as 0xF0 would otherwise extend to a
  // negative number and spoil the upper byte.
  const auto u16 = [&](size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); };
  const auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  const auto set32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 255);
  };
  // Offsets are followed as read, so the input must be an intact little-endian file.
  const uint32_t ifd = u32(4);
  for (uint16_t i = 0, n = u16(ifd); i < n; ++i) {
    const size_t at = ifd + 2 + 12 * size_t(i);
    if (u16(at) != tag) continue;
    const uint16_t type = u16(at + 2);
    const uint32_t count = u32(at + 4);
    const size_t width = type == 3 ? 2 : type == 4 ? 4 : 8;
    // Values of up to four bytes in all sit inside the entry: two SHORTs do, while three SHORTs or
    // one RATIONAL are reached through the offset stored there.
    const size_t values = width * count <= 4 ? at + 8 : u32(at + 8);
    for (uint32_t k = 0; k < count; ++k) {
      const size_t v = values + width * k;
      if (type == 3) b[v] = char(value & 255), b[v + 1] = char(value >> 8);
      if (type == 4) set32(v, value);
      // A rational becomes value over 1, so a value of 0 is a true zero and not a division by
      // zero.
      if (type == 5 || type == 10) set32(v, value), set32(v + 4, 1);
    }
    return b;
  }
  // No entry has the tag: the test fails but goes on with the unchanged bytes.
  ADD_FAILURE() << "no tag " << tag;
  return b;
}

// Leaves the first bytes alone, then changes one byte per stride: 300 and 997 hit bytes 300, 1297,
// 2294 and so on. XOR with a non-zero mask alters whatever byte it meets. The stride must be above
// 0, or the loop doesn't end.
Bytes flipped(Bytes b, size_t from, size_t every) {
  for (size_t i = from; i < b.size(); i += every) b[i] = char(b[i] ^ 0x5A);
  return b;
}

// No work file of an atomic write is left in `folder`, and every picture in it opens whole.
void expectNothingHalfWritten(const fs::path& folder) {
  // A folder that doesn't exist holds nothing to check and passes.
  if (!fs::exists(folder)) return;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".kvtmp-"), std::string::npos) << name;
    if (name.ends_with(".kvic")) continue;
    const auto source = imageio::ImageSource::open(entry.path().string());
    // Decoding image 0 as well as opening the file makes the pixels count, not just the header.
    EXPECT_TRUE(source && source->decode(0)) << name << " is not a whole picture";
  }
}

// The reply is an error with a text, or a success whose written file has the reported size.
void expectErrorOrWritten(const J& reply, const std::string& path, const std::string& what) {
  SCOPED_TRACE(what);
  if (!reply["ok"].get<bool>()) {
    EXPECT_TRUE(reply["error"].is_string() && !reply["error"].get<std::string>().empty()) << reply;
    // A refused request must leave no file at its output path, so callers have to pass a path that
    // didn't exist before.
    EXPECT_FALSE(fs::exists(path));
    return;
  }
  const auto props = imageio::readProperties(path);
  // ASSERT leaves just this function; the calling test goes on with its next step.
  ASSERT_TRUE(props) << reply;
  EXPECT_EQ(props->pixelWidth, reply["result"]["width"]);
  EXPECT_EQ(props->pixelHeight, reply["result"]["height"]);
}

}  // namespace

TEST(DamagedSources, GetAnErrorOrAResultAndTheEngineGoesOn) {
  kvtest::ScratchFolder s;
  kvtest::EngineSession e;
  ASSERT_TRUE(e.send({{"id", 1}, {"cmd", "synth"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
  // The engine itself derives the JPEG and PNG from the synthetic TIFF. These steps are asserted
  // because without them there is nothing to damage.
  for (const char* name : {"chart.jpg", "chart.png"})
    ASSERT_TRUE(e.send({{"id", 1}, {"cmd", "__adjust_file"}, {"params", {{"src", s / "chart.tif"}, {"path", s / name}}}})["ok"]);
  // The intact bytes stay in memory and the cases damage copies of them, so damage doesn't add up
  // from one case to the next.
  const Bytes tif = bytesOf(s / "chart.tif"), jpg = bytesOf(s / "chart.jpg"), png = bytesOf(s / "chart.png");
  const Bytes dng = bytesOf(kvtest::testDataPath("colorchart-canon550d.dng"));
  const J defaults = e.send({{"id", 2}, {"cmd", "defaults"}})["result"];

  // A false loads accepts either outcome, since a damaged file may still be readable. make is a
  // function because two cases create a symbolic link and a FIFO rather than write bytes.
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const std::string& path)> make;
    bool loads;  // whether "load" must succeed
  };
  // Captures the bytes by value, as the argument is gone by the time the loop calls make.
  const auto bytes = [](Bytes b) { return [b](const std::string& p) { writeBytes(p, b); }; };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // File names must differ, since the output and profile folders are named after them; those
  // starting with huge get an extra check in the loop. 3e38 is close to the largest float, about
  // 3.4e38, so doubling it already overflows. The device never reaches an end, and a plain open of
  // a FIFO for reading waits for a writer that doesn't come, so either could hang an engine that
  // just opens and reads.
  const Case cases[] = {
      {"truncated TIFF", "t.tif", bytes(tif.substr(0, tif.size() / 2)), false},
      {"truncated JPEG", "t.jpg", bytes(jpg.substr(0, jpg.size() / 2)), false},
      {"truncated PNG", "t.png", bytes(png.substr(0, png.size() / 2)), false},
      {"truncated DNG", "t.dng", bytes(dng.substr(0, dng.size() / 3)), false},
      {"bit-flipped TIFF", "f.tif", bytes(flipped(tif, 300, 997)), false},
      {"bit-flipped JPEG", "f.jpg", bytes(flipped(jpg, 700, 331)), false},
      {"bit-flipped DNG", "f.dng", bytes(flipped(dng, 4096, 20011)), false},
      {"DNG whose white level is 0", "white0.dng", bytes(withIfd0Value(dng, 50717, 0)), false},
      {"DNG whose white level is its black level", "flat.dng", bytes(withIfd0Value(dng, 50717, 2056)), false},
      {"DNG whose black level is above white", "black.dng", bytes(withIfd0Value(dng, 50714, 65535)), false},
      {"DNG whose as-shot neutral is 0", "neutral.dng", bytes(withIfd0Value(dng, 50728, 0)), false},
      {"PNG behind .jpg", "png.jpg", bytes(png), true},
      {"JPEG behind .dng", "jpg.dng", bytes(jpg), false},
      {"text behind .tif", "text.tif", bytes("not a picture at all\n"), false},
      {"empty file", "empty.png", bytes(""), false},
      {"TIFF declaring 40000 × 40000 pixels", "huge.tif", bytes(deflateTiff(40000, 40000)), false},
      {"PNG declaring 100000 × 100000 pixels", "huge.png", bytes(pngClaiming(100000, 100000)), false},
      {"float TIFF of NaN", "nan.tif", bytes(floatTiff(nan)), true},
      {"float TIFF of infinities", "inf.tif", bytes(floatTiff(inf)), true},
      {"float TIFF far beyond white", "bright.tif", bytes(floatTiff(3e38f)), true},
      {"float TIFF far below black", "dark.tif", bytes(floatTiff(-3e38f)), true},
      {"TIFF in a hostile colour space", "space.tif", bytes(hostileSpaceTiff()), false},
      {"a device behind .tif", "zero.tif", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, false},
      {"a FIFO behind .jpg", "fifo.jpg", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
  };
  const J settings = {{"filmBase", defaults["filmBase"]}, {"conversion", defaults["conversion"]}, {"edits", defaults["edits"]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = s / c.file;
    // Each case has its own output folder, so the check at the end sees just what this case wrote.
    const fs::path out = s.dir / (std::string("out-") + c.file);
    fs::create_directory(out);
    c.make(src);
    const J loaded = e.send({{"id", 3}, {"cmd", "load"},
                             {"params", {{"path", src}, {"previewMaxDimension", 300}, {"cachePath", (out / "c.kvic").string()},
                                         {"previewPath", (out / "preview.jpg").string()}}}});
    if (c.loads) EXPECT_TRUE(loaded["ok"]) << loaded;
    // The reply, not c.loads, decides the branch: a damaged file that does load is also taken
    // through analysis, render and export.
    if (loaded["ok"].get<bool>()) {
      const int64_t handle = loaded["result"]["handle"];
      const J analyzed = e.send({{"id", 4}, {"cmd", "analyze"}, {"params", {{"handle", handle}}}});
      EXPECT_TRUE(analyzed["ok"].is_boolean()) << analyzed;
      J render = settings;
      render["handle"] = handle;
      render["maxDimension"] = 200;
      render["path"] = (out / "r.png").string();
      expectErrorOrWritten(e.send({{"id", 5}, {"cmd", "render"}, {"params", render}}), render["path"], "render");
      // The same request is reused for the export, with size in place of the pixel limit.
      render.erase("maxDimension");
      render["path"] = (out / "x.tif").string();
      render["size"] = "8mp";
      expectErrorOrWritten(e.send({{"id", 6}, {"cmd", "export"}, {"params", render}}), render["path"], "export");
      // Has to succeed however render and export ended, so their failure must not cost the handle.
      EXPECT_TRUE(e.send({{"id", 7}, {"cmd", "unload"}, {"params", {{"handle", handle}}}})["ok"]);
    } else {
      EXPECT_TRUE(loaded["error"].is_string()) << loaded;
      EXPECT_FALSE(fs::exists(out / "preview.jpg"));
    }
    // This command takes a path and no handle, so it also runs for files that load has refused.
    const std::string adjusted = (out / "a.jpg").string();
    const J adjustReply = e.send({{"id", 8}, {"cmd", "__adjust_file"}, {"params", {{"src", src}, {"path", adjusted}}}});
    expectErrorOrWritten(adjustReply, adjusted, "__adjust_file");
    // Oversized pictures that load refused must fail here with this exact text, that is, as
    // unreadable input and not at some later step.
    if (!c.loads && !loaded["ok"].get<bool>() && std::string(c.file).starts_with("huge"))
      EXPECT_EQ(adjustReply["error"], "cannot read " + src);
    // The same bytes as a camera profile, listed and chosen.
    const fs::path profiles = s.dir / (std::string("profiles-") + c.file);
    fs::create_directory(profiles);
    // Keeps a failed copy from throwing. copy_file accepts regular files only, so for the device
    // and the FIFO the request names a profile that isn't there.
    std::error_code ec;
    fs::copy_file(src, profiles / "damaged.dcp", ec);
    const J listed = e.send({{"id", 9}, {"cmd", "cameraProfiles"},
                             {"params", {{"path", src}, {"folders", {profiles.string()}}, {"profile", (profiles / "damaged.dcp").string()}}}});
    EXPECT_TRUE(listed["ok"].is_boolean()) << listed;
    expectNothingHalfWritten(out);
    // Sent at the end of each case, so an engine that has stopped answering is reported under the
    // case that caused it.
    EXPECT_TRUE(e.send({{"id", 10}, {"cmd", "ping"}})["ok"]);
  }
}

// A write that renames a finished file over its target would replace the link with a plain file
// and leave the linked file as it was. Five outputs go through links here, and both ends are
// checked afterwards.
TEST(DamagedSources, OutputPathsThatAreSymbolicLinksWriteTheFileTheyName) {
  kvtest::ScratchFolder s;
  kvtest::EngineSession e;
  ASSERT_TRUE(e.send({{"id", 1}, {"cmd", "synth"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
  fs::create_directory(s.dir / "real");
  for (const char* name : {"preview.jpg", "c.kvic", "r.png", "x.tif", "a.jpg"}) {
    // The content is a marker: a real file that still holds it was not written.
    writeBytes(s / (std::string("real/") + name), "old");
    fs::create_symlink(s / (std::string("real/") + name), s.dir / name);
  }
  const J loaded = e.send({{"id", 2}, {"cmd", "load"},
                           {"params", {{"path", s / "chart.tif"}, {"previewMaxDimension", 300}, {"cachePath", s / "c.kvic"},
                                       {"previewPath", s / "preview.jpg"}}}});
  ASSERT_TRUE(loaded["ok"]) << loaded;
  // The cache has to be confirmed here, since the last load of the test depends on it.
  ASSERT_TRUE(loaded["result"]["cacheWritten"]) << loaded;
  const J defaults = e.send({{"id", 3}, {"cmd", "defaults"}})["result"];
  J render = {{"handle", loaded["result"]["handle"]}, {"filmBase", defaults["filmBase"]}, {"conversion", defaults["conversion"]},
              {"edits", defaults["edits"]}, {"maxDimension", 200}, {"path", s / "r.png"}};
  ASSERT_TRUE(e.send({{"id", 4}, {"cmd", "render"}, {"params", render}})["ok"]);
  render.erase("maxDimension");
  render["path"] = s / "x.tif";
  ASSERT_TRUE(e.send({{"id", 5}, {"cmd", "export"}, {"params", render}})["ok"]);
  ASSERT_TRUE(e.send({{"id", 6}, {"cmd", "__adjust_file"}, {"params", {{"src", s / "chart.tif"}, {"path", s / "a.jpg"}}}})["ok"]);
  for (const char* name : {"preview.jpg", "c.kvic", "r.png", "x.tif", "a.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_symlink(s.dir / name));
    EXPECT_NE(bytesOf(s / (std::string("real/") + name)), "old");
  }
  // Loading again with the same source, preview size and cache path shows that the cache can also
  // be read through its link.
  EXPECT_TRUE(e.send({{"id", 7}, {"cmd", "load"},
                      {"params", {{"path", s / "chart.tif"}, {"previewMaxDimension", 300}, {"cachePath", s / "c.kvic"}}}})
                  ["result"]["fromCache"]);
  // Looks in the folder the links lead to, where a work file made next to its target would remain.
  expectNothingHalfWritten(s.dir / "real");
}
