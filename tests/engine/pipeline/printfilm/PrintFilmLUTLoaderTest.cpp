/*
 * Checks how print-film cubes are found, read and served, and then whether the shipped ones behave
 * like film prints. The first tests build small folder trees in a temporary directory and pass
 * them as search roots to the search or to the loader, with marker values in the cubes to tell
 * which file was used. The loader's table reads a look when it is first asked for, so a test's
 * folder has to outlive its table. The last group loads the real cubes from the build folder once
 * and samples them by trilinear interpolation.
 */
#include "engine/pipeline/printfilm/PrintFilmLUTLoader.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;

// Owns a unique directory for one test and removes it with its contents at the end of the scope.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "kv-printfilm-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer;
    // path_ is taken after that.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // loader opens it. Binary mode keeps invalid bytes as they are.
  std::ofstream(p, std::ios::binary) << text;
}

// A size-2 cube whose first red value tells the files apart.
std::string cubeText(float marker) {
  std::string s = "LUT_3D_SIZE 2\n";
  for (int i = 0; i < 8; ++i) s += std::to_string(i == 0 ? marker : 0.5f) + " 0.5 0.5\n";
  return s;
}

constexpr std::string_view kName = "Tarnovelsmith_Kodak2383_D55";

TEST(PrintFilmLUTSearch, SubfolderWinsOverFileDirectlyInTheBase) {
  TempFolder t;
  const fs::path package = t.path() / "Velquor_Velquor.bundle";
  write(package / "PrintFilmLUTs" / "Tarnovelsmith_Kodak2383_D55.cube", cubeText(0.1f));
  write(package / "Tarnovelsmith_Kodak2383_D55.cube", cubeText(0.2f));
  // The roots are the resource folder, the bundle folder and the executable's folder, in that
  // order, and each may be absent.
  const auto url = printFilmLUTURL(kName, {t.path(), t.path(), t.path()});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, package / "PrintFilmLUTs" / "Tarnovelsmith_Kodak2383_D55.cube");
}

TEST(PrintFilmLUTSearch, PackageFolderWinsOverResourceFolderSubfolder) {
  TempFolder t;
  const fs::path resources = t.path() / "res";
  // This copy lies directly in the package folder, the weaker place within a package, and still
  // wins over the subfolder of the resource root.
  write(resources / "Velquor_Velquor.bundle" / "Tarnovelsmith_Kodak2383_D55.cube", cubeText(0.1f));
  write(resources / "PrintFilmLUTs" / "Tarnovelsmith_Kodak2383_D55.cube", cubeText(0.2f));
  const auto url = printFilmLUTURL(kName, {resources, t.path() / "bundle", std::nullopt});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, resources / "Velquor_Velquor.bundle" / "Tarnovelsmith_Kodak2383_D55.cube");
}

TEST(PrintFilmLUTSearch, FallsBackToPackageBesideTheExecutable) {
  TempFolder t;
  write(t.path() / "exe" / "Velquor_Velquor.bundle" / "PrintFilmLUTs" / "Tarnovelsmith_Kodak2383_D55.cube", cubeText(0.1f));
  fs::create_directories(t.path() / "res" / "PrintFilmLUTs" / "Tarnovelsmith_Kodak2383_D55.cube");  // a folder, no file
  EXPECT_TRUE(printFilmLUTURL(kName, {t.path() / "res", t.path() / "res", t.path() / "exe"}));
  // The same roots without the executable's folder find nothing, so the hit above came from there
  // and the directory named like a cube was passed over.
  EXPECT_FALSE(printFilmLUTURL(kName, {t.path() / "res", t.path() / "res", std::nullopt}));
  EXPECT_FALSE(printFilmLUTURL(kName, {}));
}

TEST(PrintFilmLUTSearch, RootsAreTheExecutablesFolder) {
  const auto roots = printFilmLUTRootsOfExecutable();
  ASSERT_TRUE(roots.executableFolder);
  EXPECT_EQ(roots.resourceFolder, roots.executableFolder);
  EXPECT_EQ(roots.bundleFolder, roots.executableFolder);
  // On Linux this link names the running test binary, which must therefore exist in the reported
  // folder.
  EXPECT_TRUE(fs::exists(*roots.executableFolder / fs::read_symlink("/proc/self/exe").filename()));
}

TEST(PrintFilmLUTSearch, ReadsOnlyValidUTF8WithinTheLimit) {
  TempFolder t;
  write(t.path() / "ok.cube", "# 中文注释\nLUT_3D_SIZE 2\n");
  write(t.path() / "bad.cube", "LUT_3D_SIZE 2\n\xff\xfe\n");
  // The three bytes encode U+D800, a surrogate, which UTF-8 does not allow. The next file holds a
  // two-byte form of a one-byte character, and the one after it a three-byte sequence that lacks
  // its last byte.
  write(t.path() / "surrogate.cube", "\xed\xa0\x80");
  write(t.path() / "overlong.cube", "\xc0\xaf");
  write(t.path() / "cut.cube", "abc\xe4\xb8");
  EXPECT_EQ(readUTF8TextFile(t.path() / "ok.cube", 1000), "# 中文注释\nLUT_3D_SIZE 2\n");
  // The file has 29 bytes, as each Chinese character takes three. Over the limit the result is
  // nothing, not a shortened text.
  EXPECT_FALSE(readUTF8TextFile(t.path() / "ok.cube", 10));
  for (const char* name : {"bad.cube", "surrogate.cube", "overlong.cube", "cut.cube", "missing.cube"})
    EXPECT_FALSE(readUTF8TextFile(t.path() / name, 1000)) << name;
  EXPECT_FALSE(readUTF8TextFile(t.path(), 1000));
}

TEST(PrintFilmLUTLoader, EmptyWithoutFilesAndSkipsBrokenOnes) {
  TempFolder t;
  EXPECT_TRUE(loadPrintFilmLUTs({t.path(), t.path(), t.path()}).empty());

  const fs::path dir = t.path() / "Velquor_Velquor.bundle" / "PrintFilmLUTs";
  write(dir / "Tarnovelsmith_Kodak2383_D55.cube", cubeText(0.1f));
  write(dir / "Tarnovelsmith_Kodak2383_D60.cube", "LUT_3D_SIZE 2\n0 0 0\n");        // too few lines
  write(dir / "Tarnovelsmith_Kodak2383_D65.cube", cubeText(0.3f) + "# \xff\n");   // no UTF-8
  // Unreadable where first found: a later candidate does not stand in.
  write(t.path() / "Velquor_Velquor.bundle" / "Tarnovelsmith_Fujifilm3513_D55.cube", cubeText(0.4f));
  // The search settles on this file because the subfolder comes first. Its failure to parse leaves
  // the look out, although the good copy written above lies one folder up.
  write(dir / "Tarnovelsmith_Fujifilm3513_D55.cube", "not a cube\n");
  write(dir / "Tarnovelsmith_Fujifilm3513_D65.cube", cubeText(0.6f));
  const auto table = loadPrintFilmLUTs({t.path(), t.path(), t.path()});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_FLOAT_EQ(table.at(PrintFilmLook::kodak2383D55).data[0], 0.1f);
  EXPECT_FLOAT_EQ(table.at(PrintFilmLook::fujifilm3513D65).data[0], 0.6f);
  EXPECT_FALSE(table.count(PrintFilmLook::none));
}

TEST(PrintFilmLUTLoader, LooksLoadOnceOnFirstUseFromAnyThread) {
  TempFolder t;
  const fs::path dir = t.path() / "Velquor_Velquor.bundle" / "PrintFilmLUTs";
  write(dir / "Tarnovelsmith_Kodak2383_D60.cube", cubeText(0.2f));
  write(dir / "Tarnovelsmith_Fujifilm3513_D60.cube", cubeText(0.5f));
  // The table is declared after the folder and so destroyed before it; later lookups can still
  // read files from there.
  const auto table = loadPrintFilmLUTs({t.path(), t.path(), t.path()});
  // Threads racing for the same looks all see one table.
  std::vector<const PrintFilmColorCube*> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      EXPECT_FALSE(table.empty());
      const auto look = i % 2 ? PrintFilmLook::kodak2383D60 : PrintFilmLook::fujifilm3513D60;
      const auto it = table.find(look);
      seen[i] = it == table.end() ? nullptr : &it->second;
    });
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_TRUE(seen[i]);
    // Equal addresses show that a look is loaded into one cube that stays in place, not read again
    // per thread or per call.
    EXPECT_EQ(seen[i], &table.at(i % 2 ? PrintFilmLook::kodak2383D60 : PrintFilmLook::fujifilm3513D60));
  }
  EXPECT_FLOAT_EQ(table.at(PrintFilmLook::kodak2383D60).data[0], 0.2f);
  // A look first asked for after the others loaded is read then.
  write(dir / "Tarnovelsmith_Kodak2383_D65.cube", cubeText(0.3f));
  // The file did not exist when the table was made or when the threads used it, so those steps
  // must not have recorded this look as missing.
  EXPECT_TRUE(table.count(PrintFilmLook::kodak2383D65));
  std::vector<PrintFilmLook> looks;
  for (const auto& [look, cube] : table) looks.push_back(look);
  // Iteration follows the order of the looks, not the order of loading, and passes over those
  // without a file.
  EXPECT_EQ(looks, (std::vector<PrintFilmLook>{PrintFilmLook::kodak2383D60, PrintFilmLook::kodak2383D65,
                                               PrintFilmLook::fujifilm3513D60}));
  EXPECT_TRUE(PrintFilmLUTTable().empty());
  EXPECT_EQ(PrintFilmLUTTable().begin(), PrintFilmLUTTable().end());
}

// Trilinear lookup, as the colour-cube filter samples the table.
std::array<float, 3> lookup(const PrintFilmColorCube& c, std::array<float, 3> p) {
  const int n = c.dimension;
  int i0[3];
  float f[3];
  for (int k = 0; k < 3; ++k) {
    const float x = std::clamp(p[k], 0.0f, 1.0f) * (n - 1);
    // The cell index stops at n - 2 so that its upper corner exists. For input 1.0 and n = 17, x
    // is 16, the cell is 15 and the fraction 1, which puts the full weight on the last entry.
    i0[k] = std::min(static_cast<int>(x), n - 2);
    f[k] = x - i0[k];
  }
  std::array<float, 3> out{};
  for (int corner = 0; corner < 8; ++corner) {
    float w = 1;
    size_t idx[3];
    for (int k = 0; k < 3; ++k) {
      // Bit k of the corner number picks the lower or upper neighbour on axis k; the eight weights
      // add up to 1.
      const int bit = (corner >> k) & 1;
      idx[k] = i0[k] + bit;
      w *= bit ? f[k] : 1 - f[k];
    }
    // Red runs fastest, then green, then blue, with four floats per entry. For n = 17, entry (1,
    // 2, 3) is number (3 × 17 + 2) × 17 + 1 = 902.
    const float* v = &c.data[4 * ((idx[2] * n + idx[1]) * n + idx[0])];
    for (int k = 0; k < 3; ++k) out[k] += w * v[k];
  }
  return out;
}

// Luminance weights of linear ProPhoto RGB. They sum to 1, so a grey keeps its value.
float romLuminance(const std::array<float, 3>& v) { return 0.2880402f * v[0] + 0.7118741f * v[1] + 0.0000857f * v[2]; }

// The looks the build copies beside the engine, read through the real search and loader.
class ShippedLooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path build = KV_TEST_BINARY_DIR;
    // Made once for the group and shared read-only by its tests, so cubes loaded by one test serve
    // the next.
    table_ = new PrintFilmLUTTable(loadPrintFilmLUTs({build, build, build}));
  }
  static void TearDownTestSuite() { delete table_; }
  static const PrintFilmLUTTable* table_;
};
const PrintFilmLUTTable* ShippedLooks::table_ = nullptr;

TEST_F(ShippedLooks, AllSixLoad) {
  ASSERT_EQ(table_->size(), 6u);
  for (const auto& [look, cube] : *table_) {
    EXPECT_GE(cube.dimension, 17) << label(look);
    for (size_t i = 0; i < cube.data.size(); ++i) {
      ASSERT_TRUE(std::isfinite(cube.data[i]));
      ASSERT_GE(cube.data[i], 0.0f);
    }
  }
}

TEST_F(ShippedLooks, MidGreyPrintsNearNeutralAndKeepsItsLuminance) {
  // Without this check the loop would pass over a look that failed to load.
  ASSERT_EQ(table_->size(), 6u);
  for (const auto& [look, cube] : *table_) {
    const auto g = lookup(cube, {0.18f, 0.18f, 0.18f});
    // Scene grey 0.18 must print at 0.17 to 0.19. The channels may differ from green by a quarter,
    // since the projection white tints the print; the D60 looks get a tighter red-to-blue limit
    // below.
    EXPECT_NEAR(romLuminance(g), 0.18f, 0.01f) << label(look);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(g[c] / g[1], 1.0f, 0.25f) << label(look) << " channel " << c;
  }
  for (const PrintFilmLook look : {PrintFilmLook::kodak2383D60, PrintFilmLook::fujifilm3513D60}) {
    const auto g = lookup(table_->at(look), {0.18f, 0.18f, 0.18f});
    EXPECT_NEAR(g[0] / g[2], 1.0f, 0.15f) << label(look);
  }
}

TEST_F(ShippedLooks, WarmerProjectionWhiteGivesWarmerGrey) {
  ASSERT_EQ(table_->size(), 6u);
  const PrintFilmLook stocks[2][3] = {
      {PrintFilmLook::kodak2383D55, PrintFilmLook::kodak2383D60, PrintFilmLook::kodak2383D65},
      {PrintFilmLook::fujifilm3513D55, PrintFilmLook::fujifilm3513D60, PrintFilmLook::fujifilm3513D65}};
  for (const auto& looks : stocks) {
    float ratio[3];
    for (int i = 0; i < 3; ++i) {
      const auto g = lookup(table_->at(looks[i]), {0.18f, 0.18f, 0.18f});
      // Red over blue measures warmth. It must fall by more than 0.03 at each step from D55 to D60
      // to D65, as the projection white turns bluer.
      ratio[i] = g[0] / g[2];
    }
    EXPECT_GT(ratio[0], ratio[1] + 0.03f) << label(looks[0]);
    EXPECT_GT(ratio[1], ratio[2] + 0.03f) << label(looks[1]);
  }
}

TEST_F(ShippedLooks, ToneRisesAlongTheGreyAxis) {
  ASSERT_EQ(table_->size(), 6u);
  for (const auto& [look, cube] : *table_) {
    // Starts below any luminance the cubes can give, so the first of the 21 samples passes and the
    // others must rise strictly.
    float previous = -1;
    for (int i = 0; i <= 20; ++i) {
      const float x = i / 20.0f;
      const float y = romLuminance(lookup(cube, {x, x, x}));
      EXPECT_GT(y, previous) << label(look) << " at " << x;
      previous = y;
    }
  }
}

}  // namespace
}  // namespace kv
