// Tiny little-endian CFA DNGs for the RAW tests, written byte by byte so that a test can also cut
// or spoil them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

struct TestDng {
  int width = 32, height = 24;  // LibRaw refuses sides below 22
  std::vector<uint16_t> cfa;  // width·height samples, RGGB; empty: every sample at `fill`
  uint16_t fill = 1000;
  uint32_t black = 0, white = 4095;
  std::array<double, 3> asShotNeutral{1, 1, 1};
  // XYZ → camera; the default declares the camera to be linear ProPhoto.
  std::array<double, 9> colorMatrix1{1.3459433, -0.2556075, -0.0511118, -0.5445989, 1.5081673,
                                     0.0205351, 0.0, 0.0, 1.2118128};
  int orientation = 1;
  std::optional<std::array<uint32_t, 4>> defaultCrop;  // x, y, w, h
  std::string make = "Testmaker", model = "Testmaker T1";
  int rowsPerStrip = 0;      // 0: one strip
  uint32_t stripGap = 0;     // bytes left between strips
};

// The file's bytes; `cfa` is filled in from `fill` when empty.
std::vector<uint8_t> dngBytes(const TestDng& dng);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// A fresh folder under the temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

}  // namespace kv::test
