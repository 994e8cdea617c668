// Helpers of the image-file tests: a private temporary folder, running the command-line tools that
// check written files, and small generated bitmaps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/platform/image/Bitmap.hpp"

namespace kv::imageio::test {

// Makes a uniquely named folder under TMPDIR, or under /tmp when that is unset or empty, and
// deletes it with its contents on destruction. The object must therefore live as long as its files
// are needed.
class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/kv-imageio-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a zero.
    buf.push_back(0);
    // path_ stays empty when no folder could be made, and the destructor then has nothing to
    // remove.
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports file system errors through ec instead of throwing
    // them out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Standard output of a shell command (standard error dropped).
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  // A shell that cannot be started gives the same empty string as a command that prints nothing.
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// The shell's command -v prints something only for a command it can find, so empty output means
// the tool is missing.
inline bool haveTool(const char* name) { return !run(std::string("command -v ") + name).empty(); }

// A file that cannot be opened yields an empty vector, just like an empty file.
inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A gradient whose every pixel differs from its neighbours, so that misplaced rows show.
inline img::Bitmap gradient(int w, int h, img::PixelFormat format, color::ColorSpacePtr space,
                            bool transparent = false) {
  auto b = img::Bitmap::allocate(w, h, format, std::move(space));
  EXPECT_TRUE(b.has_value());
  const int ch = img::channelCount(format);
  const bool grey = b->colorSpace && b->colorSpace->model() == color::Model::gray;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) {
        // In a gray space the first three channels share one value, so the pixels stay neutral; a
        // fourth channel is still treated as alpha.
        const int cc = grey && c < 3 ? 0 : c;
        // Transparent alpha runs from 0.25 at the left to 0.75 at the right. Along the top row red
        // goes from 0.1 to 0.5, green to 0.9, and blue reaches 1.3, which fmod wraps to 0.3. The
        // max with 1 avoids dividing by zero when a side is one pixel long.
        double v = (cc == 3) ? (transparent ? 0.25 + 0.5 * x / std::max(1, w - 1) : 1.0)
                            : std::fmod(0.1 + 0.8 * x / std::max(1, w - 1) * (cc + 1) * 0.5 + 0.37 * y / std::max(1, h - 1), 1.0);
        uint8_t* row = b->row(y);
        // Counts samples, not bytes, so the row pointer is cast to the sample type before
        // indexing.
        size_t i = size_t(x) * ch + c;
        switch (format) {
          case img::PixelFormat::RGBA8: case img::PixelFormat::R8: row[i] = uint8_t(std::lround(v * 255)); break;
          case img::PixelFormat::RGBA16: case img::PixelFormat::R16:
            reinterpret_cast<uint16_t*>(row)[i] = uint16_t(std::lround(v * 65535)); break;
          case img::PixelFormat::RGBAf: case img::PixelFormat::Rf: reinterpret_cast<float*>(row)[i] = float(v); break;
          default: break;
        }
      }
  return *b;
}

// Two ICC profiles alike but for their creation time and profile ID (made-on-demand profiles carry
// the time they were made).
inline bool sameProfile(std::vector<uint8_t> a, std::vector<uint8_t> b) {
  // An ICC header is 128 bytes long, so this check also keeps the fills below inside the data.
  if (a.size() != b.size() || a.size() < 128) return false;
  // Both vectors were passed by value, so blanking these header fields leaves the caller's
  // profiles alone.
  for (auto* v : {&a, &b}) {
    std::fill(v->begin() + 24, v->begin() + 36, 0);
    std::fill(v->begin() + 84, v->begin() + 100, 0);
  }
  return a == b;
}

// Largest difference of two bitmaps' samples on the 0..1 scale (1e9 when their shapes differ).
inline double maxDifference(const img::Bitmap& a, const img::Bitmap& b) {
  // Channel counts are compared rather than formats, so bitmaps of different depth can be measured
  // against each other: 255 in RGBA8 and 65535 in RGBA16 both read as 1.0.
  if (a.width != b.width || a.height != b.height || img::channelCount(a.format) != img::channelCount(b.format))
    return 1e9;
  auto value = [](const img::Bitmap& m, int x, int y, int c) -> double {
    const uint8_t* row = m.row(y);
    size_t i = size_t(x) * img::channelCount(m.format) + c;
    switch (m.format) {
      case img::PixelFormat::RGBA8: case img::PixelFormat::R8: return row[i] / 255.0;
      case img::PixelFormat::RGBA16: case img::PixelFormat::R16: return reinterpret_cast<const uint16_t*>(row)[i] / 65535.0;
      case img::PixelFormat::RGBAf: case img::PixelFormat::Rf: return reinterpret_cast<const float*>(row)[i];
      default: return 0;
    }
  };
  double d = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < img::channelCount(a.format); ++c) d = std::max(d, std::fabs(value(a, x, y, c) - value(b, x, y, c)));
  return d;
}

}  // namespace kv::imageio::test
