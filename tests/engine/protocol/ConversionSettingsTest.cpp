/*
 * Checks how conversion settings pass between JSON and the typed record, and how the illumination
 * to use is worked out from the settings and the film base. The decoding tests start from a
 * complete default record and change one key at a time, so a result can be traced to that key. The
 * enum tests pin the label text, because labels are what the JSON carries and a changed byte makes
 * a stored value undecodable.
 */
#include <gtest/gtest.h>

#include "SettingsTestSupport.hpp"
#include "engine/protocol/ConversionSettings.hpp"
#include "engine/protocol/FilmBase.hpp"

using namespace kv;

namespace {

// Turns just a DecodeError into false; another exception type would escape and fail the test
// instead of passing as a refusal.
bool decodes(const json::Value& v) {
  try {
    decodeConversionSettings(v, "conversion");
    return true;
  } catch (const json::DecodeError&) {
    return false;
  }
}

}  // namespace

TEST(ConversionSettings, DefaultRecordRoundTrips) {
  const ConversionSettings s = decodeConversionSettings(test::conversionJson(), "c");
  EXPECT_EQ(s, ConversionSettings{});
  // Comparing the written text as well catches an added, dropped or renamed key that record
  // equality can't show.
  EXPECT_EQ(json::write(encodeConversionSettings(s)), json::write(test::conversionJson()));
}

TEST(ConversionSettings, DecodingTable) {
  struct Case {
    const char* name;
    const char* key;
    json::Value value;  // null: erase the key
    // This flag picks between removal and assignment, so a null value with erase set to false
    // tests an explicit JSON null.
    bool erase;
    bool ok;
  };
  // Label rows differ from a real label by a single detail such as bracket width, a blank or
  // letter case, which shows that matching does no normalising. scanIllumination may be missing or
  // null, whereas a null negativeType is refused.
  const Case cases[] = {
      {"missing print-film strength", "printFilmLookStrength", nullptr, true, false},
      {"missing scan illumination", "scanIllumination", nullptr, true, true},
      {"null scan illumination", "scanIllumination", nullptr, false, true},
      {"null required key", "negativeType", nullptr, false, false},
      {"bool given as number", "lensCorrection", 1, false, false},
      {"border buffer as 15.0", "borderBuffer", 15.0, false, true},
      {"number as text", "borderBuffer", "15", false, false},
      {"ASCII parentheses", "printFilmLook", "无(保持当前色彩)", false, false},
      {"full stop for the middle dot", "printFilmLook", "Kodak 2383 . D55", false, false},
      {"blank missing by the dot", "printFilmLook", "Kodak 2383 ·D55", false, false},
      {"middle dot label", "printFilmLook", "Kodak 2383 · D55", false, true},
      {"case folded label", "toneProfile", "linear + gamma", false, false},
      {"label with trailing blank", "colorModel", "科学中性 ", false, false},
      {"unknown extra key", "somethingNew", 5, false, true},
  };
  for (const auto& c : cases) {
    json::Value v = test::conversionJson();
    if (c.erase)
      v.erase(c.key);
    else
      v[c.key] = c.value;
    EXPECT_EQ(decodes(v), c.ok) << c.name;
  }
}

TEST(ConversionSettings, AbsentIlluminationIsLeftOutOfReplies) {
  json::Value v = test::conversionJson();
  v["scanIllumination"] = nullptr;
  const ConversionSettings s = decodeConversionSettings(v, "c");
  EXPECT_FALSE(s.scanIllumination);
  // A null in the request is not echoed as null: it decodes to an empty optional, and the encoder
  // then omits the key.
  EXPECT_FALSE(encodeConversionSettings(s).contains("scanIllumination"));
  EXPECT_EQ(s.resolvedIllumination(FilmBase{}), ScanIllumination::standard);
}

TEST(ConversionSettings, ResolvedIllumination) {
  struct Case {
    NegativeType type;
    std::optional<ScanIllumination> scan;
    std::optional<ScanIllumination> detected;
    ScanIllumination want;
  };
  using S = ScanIllumination;
  // Only colour negatives can resolve to the RGB backlight. There an explicit scan setting beats
  // detection, and automatic defers to the detected value. For example, automatic with
  // rgbBacklight detected gives rgbBacklight, but an absent setting with the same detection gives
  // standard, as does automatic when detection is itself automatic or absent.
  const Case cases[] = {
      {NegativeType::blackAndWhite, S::rgbBacklight, S::rgbBacklight, S::standard},
      {NegativeType::positive, S::rgbBacklight, std::nullopt, S::standard},
      {NegativeType::color, S::rgbBacklight, std::nullopt, S::rgbBacklight},
      {NegativeType::color, S::standard, S::rgbBacklight, S::standard},
      {NegativeType::color, std::nullopt, S::rgbBacklight, S::standard},
      {NegativeType::color, S::automatic, S::rgbBacklight, S::rgbBacklight},
      {NegativeType::color, S::automatic, S::automatic, S::standard},
      {NegativeType::color, S::automatic, std::nullopt, S::standard},
  };
  for (const auto& c : cases) {
    ConversionSettings s;
    s.negativeType = c.type;
    s.scanIllumination = c.scan;
    FilmBase b;
    b.detectedIllumination = c.detected;
    EXPECT_EQ(s.resolvedIllumination(b), c.want);
  }
}

TEST(SettingEnums, LabelsAreExactBytes) {
  // Full-width parentheses U+FF08/U+FF09 and U+00B7 with blanks.
  EXPECT_EQ(label(ScanIllumination::rgbBacklight), "RGB \xE7\xAA\x84\xE5\xB8\xA6\xE8\x83\x8C\xE5\x85\x89\xEF\xBC\x88\xE5\xAE\x9E\xE9\xAA\x8C\xEF\xBC\x89");
  EXPECT_EQ(label(PrintFilmLook::fujifilm3513D65), "Fujifilm 3513 \xC2\xB7 D65");
  EXPECT_EQ(label(NegativeType::positive), "彩色正片 / 反转片");
  EXPECT_EQ(label(FilmProfile::automatic), "自动（基于 Dmin）");
}

// Checks that enumerator values run from 0 without gaps and that each label leads back to its own
// case, which also rules out two cases sharing a label. The count is passed by hand, so adding a
// case means updating the caller. The return type must be void because ASSERT_EQ returns from the
// function on failure.
template <class E>
void expectRoundTrip(size_t count) {
  const auto all = allCases<E>();
  ASSERT_EQ(all.size(), count);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(all[i]), i);  // declaration order
    EXPECT_EQ(fromLabel<E>(label(all[i])), all[i]);
  }
  EXPECT_FALSE(fromLabel<E>(""));
}

TEST(SettingEnums, EveryCaseRoundTripsInOrder) {
  expectRoundTrip<NegativeType>(3);
  expectRoundTrip<ScanIllumination>(3);
  expectRoundTrip<FilmProfile>(5);
  expectRoundTrip<ColorModel>(5);
  expectRoundTrip<ToneProfile>(3);
  expectRoundTrip<PrintFilmLook>(7);
}
