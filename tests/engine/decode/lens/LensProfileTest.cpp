/*
 * Covers how a lens name from a photo finds its correction profile and how that profile's
 * vignetting is picked for an aperture. Names are reduced to a key of lower-case letters, marks
 * and digits, then matched against display names and aliases, with the focal length as a second
 * check when it is known. The built-in table is tested for what the lookup relies on, such as rows
 * in ascending aperture and an f/8 row as the default. The last tests work through interpolation
 * between rows, the strength setting and profiles that have no rows.
 */
#include "engine/decode/lens/LensProfile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace kv {
namespace {

// Blanks, points, slashes and bars vanish, so different spellings of one name give the same key.
// Bytes are read as UTF-8, not one by one: an upper-case letter outside ASCII is lowered too, and
// invalid bytes are left out.
TEST(LensNameKey, KeepsOnlyLowerCaseLettersMarksAndDigits) {
  EXPECT_EQ(lensNameKey("NIKKOR Z MC 50mm f/2.8"), "nikkorzmc50mmf28");
  EXPECT_EQ(lensNameKey("105mm F2.8 DG DN MACRO | Art 020"), "105mmf28dgdnmacroart020");
  EXPECT_EQ(lensNameKey("Tamron SP 90mm F/2.8 Di VC USD MACRO 1:1 F004"), "tamronsp90mmf28divcusdmacro11f004");
  EXPECT_EQ(lensNameKey("\xC3\x84rger-Obj\xC3\xA9ktiv"), "\xC3\xA4rgerobj\xC3\xA9ktiv");  // Ä lowered, é kept
  EXPECT_EQ(lensNameKey("e\xCC\x81"), "e\xCC\x81");                                      // combining acute kept
  EXPECT_EQ(lensNameKey("\xE2\x80\x94 50\xC2\xA0mm"), "50mm");                           // dash, no-break space
  EXPECT_EQ(lensNameKey("AB\xFF\xC3"), "ab");                                             // broken UTF-8 dropped
}

struct MatchCase {
  const char* name;
  std::optional<std::string> lens;
  std::optional<double> focal;
  // The profile is named by its id, so the table does not depend on the order of the built-in
  // list.
  const char* wantId;  // "" for no match
};

// A NaN is handled differently in the two lookups: as a focal length it refuses the match, while
// as an aperture it counts as unknown.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A name may continue after an alias, as with an added teleconverter, but it may not stop short of
// one. For a 105 mm lens, 103.5 and 106.99 are close enough, while 103 and 107, exactly 2 mm away,
// are not. A missing focal length leaves the decision to the name, and a missing or empty name
// never matches.
const MatchCase kMatchCases[] = {
    {"display name at its focal length", "NIKKOR Z MC 105mm f/2.8 VR S", 105.0, "nikon-z-mc-105-2.8-vr-s"},
    {"display name at another focal length", "NIKKOR Z MC 105mm f/2.8 VR S", 50.0, ""},
    {"no focal length: the name decides", "NIKKOR Z MC 105mm f/2.8 VR S", std::nullopt, "nikon-z-mc-105-2.8-vr-s"},
    {"alias followed by more words", "AF-S VR Micro-Nikkor 105mm f/2.8G IF-ED + TC-14E", 105.0,
     "nikon-afs-vr-micro-105-2.8g"},
    {"only the start of a name", "Micro-Nikkor 105mm", std::nullopt, ""},
    {"1.5 mm below", "NIKKOR Z MC 105mm f/2.8 VR S", 103.5, "nikon-z-mc-105-2.8-vr-s"},
    {"2 mm below", "NIKKOR Z MC 105mm f/2.8 VR S", 103.0, ""},
    {"just under 2 mm above", "NIKKOR Z MC 105mm f/2.8 VR S", 106.99, "nikon-z-mc-105-2.8-vr-s"},
    {"2 mm above", "NIKKOR Z MC 105mm f/2.8 VR S", 107.0, ""},
    {"focal length not a number", "NIKKOR Z MC 105mm f/2.8 VR S", kNaN, ""},
    {"punctuation and case do not matter", "nikkor-z-mc-50MM-F2.8", 50.0, "nikon-z-mc-50-2.8"},
    {"Sigma Art alias with bar", "105mm F2.8 DG DN MACRO | Art 020", 105.0, "sigma-105-2.8-dg-dn-macro-art-020"},
    {"Sony E alias", "Sony E 105mm F2.8 DG DN", 105.0, "sigma-105-2.8-dg-dn-macro-art-020"},
    {"Canon RF without blank", "RF100mm F2.8 L Macro IS USM", 100.0, "canon-rf-100-2.8l-macro-is-usm"},
    {"an unknown lens", "FE 24-70mm F2.8 GM", 50.0, ""},
    {"empty lens model", "", 105.0, ""},
    {"no lens model", std::nullopt, 105.0, ""},
};

// Each row of the table runs as a test of its own, so one failing name doesn't hide the others.
class LensMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(LensMatch, FindsTheProfile) {
  const MatchCase& c = GetParam();
  const auto p = EmbeddedLensProfile::match(c.lens, c.focal);
  if (*c.wantId == '\0') {
    // The id is read only when the check fails, and then p holds a profile.
    EXPECT_FALSE(p.has_value()) << p->id;
  } else {
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->id, c.wantId);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LensMatch, testing::ValuesIn(kMatchCases),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, and they
                           // must be unique. "1.5 mm below" becomes "1_5_mm_below", so two cases
                           // must not differ in punctuation alone.
                           std::string n = info.param.name;
                           // The cast to unsigned char in the test below is needed because isalnum
                           // is undefined for negative values, which a plain char can hold.
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(LensMatch, EveryNameOfEveryProfileFindsItsOwnProfile) {
  const auto& all = EmbeddedLensProfile::builtIn();
  ASSERT_EQ(all.size(), 14u);
  for (const auto& p : all) {
    // Copies the aliases so that the display name can be added without touching the shared table.
    std::vector<std::string> names = p.aliases;
    names.push_back(p.displayName);
    for (const auto& n : names) {
      const auto m = EmbeddedLensProfile::match(n, p.focalLength);
      ASSERT_TRUE(m.has_value()) << n;
      // An alias that is also the start of another profile's name could return the wrong entry, so
      // the id is compared and not just the presence of a match.
      EXPECT_EQ(m->id, p.id) << n;
    }
  }
}

TEST(BuiltInLensProfiles, RowsAreStoredInAscendingApertureAndApplyAtFullStrength) {
  for (const auto& p : EmbeddedLensProfile::builtIn()) {
    EXPECT_EQ(p.vignetteApplication, LensVignetteApplication(LensVignetteApply{1.0f})) << p.id;
    // Strictly rising also rules out two rows for one aperture, between which interpolation would
    // have a width of zero. Starting at 1 skips profiles with no rows or a single one.
    for (size_t i = 1; i < p.vignetting.size(); ++i) EXPECT_LT(p.vignetting[i - 1].aperture, p.vignetting[i].aperture);
    // Every profile with rows has an f/8 row, the default when no aperture is known.
    if (!p.vignetting.empty()) {
      EXPECT_TRUE(std::any_of(p.vignetting.begin(), p.vignetting.end(), [](const auto& r) { return r.aperture == 8; }));
    }
  }
  // Spot checks against a shifted or mistyped table. The index is one less than the row number, so
  // the two empty entries below are rows 10 and 12.
  const auto& row6 = EmbeddedLensProfile::builtIn()[5];
  EXPECT_EQ(row6.distortion, LensDistortionModel(LensDistortionPTLens{-0.00962207f, 0.0335446f, -0.0436214f}));
  EXPECT_EQ(row6.tca, (LensTCA{0.0000069f, 0, 1.0001602f, 0.0000178f, 0, 0.9999263f}));
  EXPECT_TRUE(EmbeddedLensProfile::builtIn()[9].vignetting.empty());
  EXPECT_TRUE(EmbeddedLensProfile::builtIn()[11].vignetting.empty());
}

// Rows count from 1, so n must lie between 1 and the size of the table. A 0 would wrap round to a
// huge index.
const EmbeddedLensProfile& row(int n) { return EmbeddedLensProfile::builtIn()[size_t(n - 1)]; }

void expectCoefficients(const std::array<float, 3>& got, float k1, float k2, float k3) {
  EXPECT_NEAR(got[0], k1, 1e-6f);
  EXPECT_NEAR(got[1], k2, 1e-6f);
  EXPECT_NEAR(got[2], k3, 1e-6f);
}

TEST(LensVignetting, PicksOrInterpolatesTheRowForTheAperture) {
  const auto& p = row(1);  // 2.8, 4, 5.6, 8, 32
  // No aperture means the f/8 row. An aperture of 0.5 lies below the first row and takes f/2.8, 45
  // lies above the last and takes f/32, and 5.6 hits its row exactly. Nothing is extrapolated.
  expectCoefficients(EmbeddedLensProfile::vignettingCoefficients(p, std::nullopt), -0.3002f, 0.0887f, -0.0095f);
  expectCoefficients(EmbeddedLensProfile::vignettingCoefficients(p, 0.5), -0.5083f, -0.24f, 0.2443f);
  expectCoefficients(EmbeddedLensProfile::vignettingCoefficients(p, 45), -0.3371f, 0.1495f, -0.045f);
  expectCoefficients(EmbeddedLensProfile::vignettingCoefficients(p, 5.6), -0.3024f, 0.1077f, -0.0317f);
  // NaN is no f-number at all: the f/8 default.
  expectCoefficients(EmbeddedLensProfile::vignettingCoefficients(p, kNaN), -0.3002f, 0.0887f, -0.0095f);

  // Interpolation runs over the logarithm of the aperture, that is, over stops. For 6.7 between
  // 5.6 and 8, t is about 0.503 and the first coefficient about -0.3013. On the plain f-numbers t
  // would be 0.458.
  const double t = (std::log2(6.7) - std::log2(5.6)) / (std::log2(8.0) - std::log2(5.6));
  const auto lerp = [t](double a, double b) { return float(a + (b - a) * t); };
  expectCoefficients(EmbeddedLensProfile::vignettingCoefficients(p, 6.7), lerp(-0.3024, -0.3002),
                     lerp(0.1077, 0.0887), lerp(-0.0317, -0.0095));
}

TEST(LensVignetting, StrengthAndEmptyRows) {
  EmbeddedLensProfile p = row(1);
  const auto full = EmbeddedLensProfile::vignettingCoefficients(p, 8);

  // Strength scales all three coefficients alike, so the first goes from -0.3002 to -0.1501.
  // Values above 1, such as the 3.0 below, act as full strength.
  p.vignetteApplication = LensVignetteApply{0.5f};
  expectCoefficients(EmbeddedLensProfile::vignettingCoefficients(p, 8), full[0] * 0.5f, full[1] * 0.5f, full[2] * 0.5f);
  p.vignetteApplication = LensVignetteApply{3.0f};
  expectCoefficients(EmbeddedLensProfile::vignettingCoefficients(p, 8), full[0], full[1], full[2]);
  // A tiny strength counts as off. Plain scaling would leave about -0.000015 in the first
  // coefficient, which is outside the tolerance of this check.
  p.vignetteApplication = LensVignetteApply{0.00005f};
  expectCoefficients(EmbeddedLensProfile::vignettingCoefficients(p, 8), 0, 0, 0);
  p.vignetteApplication = LensVignetteApply{0.0f};
  expectCoefficients(EmbeddedLensProfile::vignettingCoefficients(p, 8), 0, 0, 0);
  p.vignetteApplication = LensVignetteDisabled{};
  expectCoefficients(EmbeddedLensProfile::vignettingCoefficients(p, 8), 0, 0, 0);

  // A profile without rows gives zeros instead of failing, even when the aperture is known.
  expectCoefficients(EmbeddedLensProfile::vignettingCoefficients(row(10), 8), 0, 0, 0);

  // Rows given out of order are sorted before interpolating.
  EmbeddedLensProfile shuffled = row(1);
  // Works on a copy, now ordered from f/32 down to f/2.8. A search that trusted the stored order
  // would pick the wrong neighbours for 6.7.
  std::reverse(shuffled.vignetting.begin(), shuffled.vignetting.end());
  const auto a = EmbeddedLensProfile::vignettingCoefficients(row(1), 6.7);
  const auto b = EmbeddedLensProfile::vignettingCoefficients(shuffled, 6.7);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace kv
