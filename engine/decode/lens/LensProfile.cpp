/*
 * Holds the table of built-in lens profiles, finds the one that fits a lens name and works out its
 * vignetting for an f-number. Names are compared through folded keys, for which the file carries
 * its own UTF-8 decoder and encoder and a fixed character locale. The table and the locale are
 * each made once, on first use, and shared from then on. A match returns a copy of a profile,
 * whose vignetting rows are later sorted and interpolated without touching the table.
 */
#include "engine/decode/lens/LensProfile.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>

namespace kv {
namespace {

using V = LensVignetting;

// Gives each built-in profile vignetting strength 1, so vignettingCoefficients uses its rows
// unscaled.
EmbeddedLensProfile profile(std::string id, std::string displayName, std::vector<std::string> aliases,
                            double focalLength, LensDistortionModel distortion, LensTCA tca,
                            std::vector<LensVignetting> vignetting) {
  return {std::move(id), std::move(displayName), std::move(aliases), focalLength, distortion, tca,
          std::move(vignetting), LensVignetteApply{1.0f}};
}

// The order of profiles counts, because match returns the first that fits. The order of vignetting
// rows does not, since vignettingCoefficients sorts a copy. Each display name and alias needs at
// least one letter or digit: an empty key would be a prefix of every lens name and match them all.
std::vector<EmbeddedLensProfile> makeBuiltIn() {
  using P3 = LensDistortionPoly3;
  using PT = LensDistortionPTLens;
  std::vector<EmbeddedLensProfile> p;
  p.push_back(profile("nikon-af-micro-60-2.8d", "Nikon AF Micro-Nikkor 60mm f/2.8D",
                      {"AF Micro-Nikkor 60mm f/2.8D", "Nikkor AF 60mm f/2.8D Micro"}, 60, P3{0.00198f},
                      {0, 0, 1.0001048f, 0, 0, 0.9998597f},
                      {V{2.8, -0.5083f, -0.24f, 0.2443f}, V{4, -0.3184f, 0.2001f, -0.1464f},
                       V{5.6, -0.3024f, 0.1077f, -0.0317f}, V{8, -0.3002f, 0.0887f, -0.0095f},
                       V{32, -0.3371f, 0.1495f, -0.045f}}));
  p.push_back(profile("nikon-afs-micro-60-2.8g", "Nikon AF-S Micro-Nikkor 60mm f/2.8G ED",
                      {"AF-S Micro Nikkor 60mm f/2.8G ED", "Nikkor AF-S 60mm f/2.8G ED Micro"}, 60,
                      P3{-0.00069f}, {0, 0, 0.9999113f, 0, 0, 1.0000999f},
                      {V{2.8, -1.489f, 1.0173f, -0.3296f}, V{4, 0.0139f, -1.2889f, 0.6426f},
                       V{5.6, -0.3599f, 0.4797f, -0.5562f}, V{8, -0.2903f, 0.0872f, -0.07f},
                       V{11, -0.2691f, -0.0101f, 0.0229f}, V{32, -0.289f, 0.0225f, 0.0074f}}));
  p.push_back(profile("nikon-af-micro-105-2.8d", "Nikon AF Micro-Nikkor 105mm f/2.8D",
                      {"AF Micro-Nikkor 105mm f/2.8D", "Nikkor AF 105mm f/2.8D Micro"}, 105, P3{0.00083f},
                      {0, 0, 0.9999257f, 0, 0, 1.0000278f},
                      {V{2.8, -1.2984f, 1.4994f, -0.7772f}, V{4, -0.0934f, -0.0239f, -0.1779f},
                       V{5.6, -0.095f, 0.0021f, -0.0049f}, V{8, -0.0866f, -0.0231f, 0.015f},
                       V{32, -0.0379f, -0.1418f, 0.0891f}}));
  p.push_back(profile("nikon-afs-vr-micro-105-2.8g", "Nikon AF-S VR Micro-Nikkor 105mm f/2.8G IF-ED",
                      {"AF-S VR Micro-Nikkor 105mm f/2.8G IF-ED", "Nikkor AF-S VR 105mm f/2.8G Micro IF-ED"},
                      105, P3{-0.00131f}, {-0.0000282f, 0, 0.9999225f, 0.0000075f, 0, 0.9999279f},
                      {V{2.8, -1.6279f, 1.8493f, -0.9319f}, V{4, 0.1058f, -0.9844f, 0.4094f},
                       V{5.6, -0.0224f, 0.231f, -0.418f}, V{8, -0.0786f, 0.3183f, -0.2995f},
                       V{32, -0.0451f, 0.1358f, -0.0981f}}));
  // Red and blue have the same fringe terms as green here, so applyEmbeddedLensProfile returns
  // after one warp instead of doing three and a merge.
  p.push_back(profile("nikon-z-mc-50-2.8", "NIKKOR Z MC 50mm f/2.8",
                      {"Nikkor Z MC 50mm f/2.8", "NIKKOR Z MC 50mm f/2.8"}, 50,
                      PT{-0.0102077f, 0.0380328f, -0.0362853f}, {0, 0, 1, 0, 0, 1},
                      {V{2.8, -1.6042672f, 1.5576688f, -0.6959776f}, V{4, -0.1556505f, -1.0057935f, 0.6320419f},
                       V{5.6, -0.3365878f, 0.0918249f, -0.0918686f}, V{8, -0.3333071f, -0.0014377f, 0.0398263f},
                       V{13, -0.3351393f, 0.0168875f, 0.0270502f}, V{22, -0.3052982f, -0.0465206f, 0.0611272f}}));
  p.push_back(profile("nikon-z-mc-105-2.8-vr-s", "NIKKOR Z MC 105mm f/2.8 VR S",
                      {"Nikkor Z MC 105mm f/2.8 VR S", "NIKKOR Z MC 105mm f/2.8 VR S"}, 105,
                      PT{-0.00962207f, 0.0335446f, -0.0436214f},
                      {0.0000069f, 0, 1.0001602f, 0.0000178f, 0, 0.9999263f},
                      {V{2.8, -1.1354285f, 0.7509271f, -0.345391f}, V{4, 0.3106876f, -1.2907f, 0.50472f},
                       V{5.6, -0.099744f, 0.4999534f, -0.6160787f}, V{8, 0.0152965f, -0.0351252f, 0.0010145f},
                       V{22, -0.0003241f, -0.0293428f, 0.0137706f}}));
  p.push_back(profile("canon-rf-100-2.8l-macro-is-usm", "Canon RF 100mm F2.8L Macro IS USM",
                      {"RF100mm F2.8 L Macro IS USM", "RF 100mm F2.8L Macro IS USM"}, 100,
                      PT{0.001f, 0.003f, -0.005f}, {-0.0000754f, 0, 1.0002717f, 0.0000599f, 0, 0.9998575f},
                      {V{2.8, -1.309133f, 1.2932464f, -0.5893738f}, V{4, -0.0201065f, -0.8042279f, 0.457534f},
                       V{5.6, -0.0596171f, -0.0512093f, -0.1587104f}, V{8, -0.1540768f, 0.1890862f, -0.1848574f},
                       V{14, -0.1194148f, 0.0333172f, -0.0329918f}, V{22, -0.121977f, 0.0408213f, -0.0389375f},
                       V{32, -0.1213222f, 0.041176f, -0.0395361f}}));
  p.push_back(profile("canon-ef-100-2.8-macro-usm", "Canon EF 100mm f/2.8 Macro USM",
                      {"EF100mm f/2.8 Macro USM", "EF 100mm f/2.8 Macro USM"}, 100,
                      PT{-0.00126f, 0.00429f, -0.00887f}, {-0.0000316f, 0, 1.0003482f, 0.0000299f, 0, 0.9998855f},
                      {V{2.8, -0.1368f, -0.5887f, 0.4243f}, V{4, -0.1483f, 0.0422f, -0.0494f},
                       V{5.6, -0.1278f, -0.0703f, 0.0817f}, V{8, -0.1177f, -0.0988f, 0.1018f},
                       V{32, -0.0685f, -0.2239f, 0.177f}}));
  p.push_back(profile("canon-ef-100-2.8l-macro-is-usm", "Canon EF 100mm f/2.8L Macro IS USM",
                      {"EF100mm f/2.8L Macro IS USM", "EF 100mm f/2.8L Macro IS USM"}, 100,
                      PT{0.00406f, -0.01754f, 0.02944f}, {-0.0000648f, 0, 1.0005229f, 0.0000895f, 0, 0.9997536f},
                      {V{2.8, -0.0002f, -0.4508f, 0.2333f}, V{4, -0.1452f, 0.0476f, -0.0319f},
                       V{5.6, -0.111f, -0.094f, 0.1128f}, V{8, -0.094f, -0.1372f, 0.1407f},
                       V{11, -0.0761f, -0.1815f, 0.1691f}, V{16, -0.0634f, -0.2145f, 0.1908f},
                       V{22, -0.0595f, -0.226f, 0.1986f}, V{32, -0.0592f, -0.2309f, 0.2022f}}));
  // With no vignetting rows the coefficients come out as zeros and the vignette pass is left out;
  // distortion and colour fringes are still corrected.
  p.push_back(profile("sony-fe-50-2.8-macro", "Sony FE 50mm f/2.8 Macro",
                      {"FE 50mm F2.8 Macro", "FE 50mm f/2.8 Macro", "Sony FE 50mm F2.8 Macro"}, 50,
                      PT{0.00116024f, -0.0027403f, 0.0013905f},
                      {-0.0002127673f, 0.00013675f, 1.0004413f, 0.0001877678f, -0.0000518843f, 0.9996096f}, {}));
  p.push_back(profile("sony-fe-90-2.8-macro-g-oss", "Sony FE 90mm f/2.8 Macro G OSS",
                      {"FE 90mm F2.8 Macro G OSS", "FE 90mm f/2.8 Macro G OSS"}, 90, P3{-0.00136f},
                      {0.0000041f, 0, 0.9999383f, -0.0000058f, 0, 1.0000569f},
                      {V{2.8, -0.0913f, -0.2538f, 0.0786f}, V{4, -0.2303f, 0.1201f, -0.1023f},
                       V{5.6, -0.2072f, -0.0157f, 0.0373f}, V{8, -0.2113f, -0.008f, 0.0316f},
                       V{11, -0.206f, -0.0235f, 0.0439f}, V{16, -0.2034f, -0.0312f, 0.0506f},
                       V{22, -0.2024f, -0.0335f, 0.0514f}}));
  p.push_back(profile("tamron-sp-90-2.8-di-vc-usd-f004", "Tamron SP 90mm f/2.8 Di VC USD Macro 1:1 F004",
                      {"Tamron SP 90mm F/2.8 Di VC USD MACRO 1:1 F004", "Tamron SP 90mm f/2.8 Di VC USD Macro 1:1",
                       "SP 90mm F/2.8 Di VC USD MACRO 1:1 F004"},
                      90, PT{-0.002f, 0.009f, -0.011f}, {0, 0, 1.0002f, 0, 0, 1.00004f}, {}));
  p.push_back(profile("sigma-105-2.8-ex-dg-os-hsm-macro", "Sigma 105mm f/2.8 EX DG OS HSM Macro",
                      {"105mm F2.8 EX DG OS HSM Macro", "105mm f/2.8 EX DG OS HSM Macro"}, 105, P3{-0.00055f},
                      {0, 0, 1, 0, 0, 1},
                      {V{2.8, -1.5417f, 1.59f, -0.7238f}, V{4, 0.1735f, -0.9904f, 0.4253f},
                       V{5.6, -0.178f, 0.3993f, -0.3474f}, V{8, -0.0881f, 0.0546f, -0.0259f},
                       V{22, -0.1401f, 0.1292f, -0.054f}}));
  // The bar in "MACRO | Art 020" vanishes from the key, so that spelling also begins with the key
  // of the shorter alias "105mm F2.8 DG DN Macro Art".
  p.push_back(profile("sigma-105-2.8-dg-dn-macro-art-020", "Sigma 105mm F2.8 DG DN Macro Art 020",
                      {"105mm F2.8 DG DN MACRO | Art 020", "Sigma 105mm F2.8 DG DN MACRO | Art 020",
                       "105mm F2.8 DG DN Macro Art", "Sony E 105mm F2.8"},
                      105, PT{-0.0107846f, 0.0380454f, -0.0300196f},
                      {-0.0000217f, 0, 0.9999701f, -0.0000442f, 0, 1.0000044f},
                      {V{2.8, -0.8377153f, 0.6378643f, -0.3040553f}, V{4, -0.137001f, -0.5850685f, 0.2889905f},
                       V{5.6, -0.1335553f, -0.013196f, -0.2414712f}, V{8, -0.2948278f, 0.5328033f, -0.5502205f},
                       V{22, -0.1716489f, -0.0098372f, 0.0108144f}}));
  return p;
}

// Decodes one UTF-8 sequence at s[i]; an invalid byte yields nothing and advances by one.
std::optional<char32_t> nextCodePoint(std::string_view s, size_t& i) {
  // The cast matters: a plain char may be signed, and bytes from 0x80 up would then compare as
  // negative. The index moves past the lead byte at once, so every call makes progress and a loop
  // over the text ends.
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra;
  char32_t cp;
  // The lead byte tells how many bytes follow and gives the top bits. For C3 A9, one byte follows
  // and cp starts at 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) { extra = 1; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { extra = 2; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { extra = 3; cp = b0 & 0x07; }
  else return std::nullopt;
  // A sequence cut off by the end of the text drops only its lead byte; the bytes after it are
  // then tried one by one.
  if (i + extra > s.size()) return std::nullopt;
  for (int k = 0; k < extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Moved on before the range check, so a well-formed but forbidden sequence is skipped as a
  // whole, not byte by byte.
  i += extra;
  // Smallest code point allowed for each count of following bytes. C0 80 decodes to 0, which is
  // below 0x80 and therefore refused as overlong; surrogates and values above 0x10FFFF are refused
  // too.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// The reverse of nextCodePoint. It does no checking, so the caller must pass a valid code point.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The blocks of combining marks; the C library's classes do not count them as letters.
bool isCombiningMark(char32_t cp) {
  // Marks are kept as they are, without composing them: "e" followed by U+0301 and the single
  // letter U+00E9 give different keys.
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F);
}

// A locale of its own keeps the keys independent of the one the process runs in. Two spellings of
// the name are tried; if neither exists the null result is kept, and lensNameKey then drops
// non-ASCII letters and digits. It is never freed, as it serves the whole process.
locale_t unicodeLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(0));
  }();
  return loc;
}

}  // namespace

// Reduces a name to its letters, digits and combining marks in lower case, so spacing, hyphens,
// slashes and dots do not matter. "AF Micro-Nikkor 60mm f/2.8D" becomes "afmicronikkor60mmf28d".
// Invalid bytes are skipped, and a name made only of punctuation gives an empty key.
std::string lensNameKey(std::string_view name) {
  const locale_t loc = unicodeLocale();
  std::string key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto cp = nextCodePoint(name, i);
    if (!cp) continue;
    const char32_t c = *cp;
    if (c < 0x80) {
      // ASCII is folded by hand, so these characters come out the same even when no locale could
      // be made.
      if (c >= 'A' && c <= 'Z') key += char(c - 'A' + 'a');
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += char(c);
      continue;
    }
    if (isCombiningMark(c)) {
      appendUTF8(key, c);
    } else if (loc && iswalnum_l(wint_t(c), loc)) {
      appendUTF8(key, char32_t(towlower_l(wint_t(c), loc)));
    }
  }
  return key;
}

const std::vector<EmbeddedLensProfile>& EmbeddedLensProfile::builtIn() {
  // Built on the first call and kept until the program ends, so the returned reference can be
  // held.
  static const std::vector<EmbeddedLensProfile> profiles = makeBuiltIn();
  return profiles;
}

// Tries the profiles in table order, the display name before the aliases, and returns a copy of
// the first that fits. A missing or empty lens name gives nothing.
std::optional<EmbeddedLensProfile> EmbeddedLensProfile::match(const std::optional<std::string>& lensModel,
                                                              std::optional<double> focalLength) {
  if (!lensModel || lensModel->empty()) return std::nullopt;
  const std::string key = lensNameKey(*lensModel);
  const auto matches = [&key](const std::string& name) {
    const std::string nameKey = lensNameKey(name);
    // The reported name may carry extra text at its end, but not at its start. A reported name
    // shorter than the profile's does not match, because compare then sees only the shorter text.
    return key.compare(0, nameKey.size(), nameKey) == 0;  // equal, or the key begins with it
  };
  for (const auto& p : builtIn()) {
    // With a 60 mm profile, 58.5 passes and 62 does not, as the difference must stay below 2. The
    // negated test also rejects NaN, so a NaN focal length matches no profile, while a missing one
    // skips the check.
    if (focalLength && !(std::fabs(*focalLength - p.focalLength) < 2.0)) continue;
    if (matches(p.displayName)) return p;
    for (const auto& alias : p.aliases)
      if (matches(alias)) return p;
  }
  return std::nullopt;
}

// Picks or interpolates the three coefficients for an f-number, then scales them by the profile's
// strength; zeros mean no vignetting correction. An unknown f-number counts as 8, and anything
// below 0.7, zero and negative values included, is raised to 0.7 so that its logarithm stays
// finite.
std::array<float, 3> EmbeddedLensProfile::vignettingCoefficients(const EmbeddedLensProfile& profile,
                                                                 std::optional<double> aperture) {
  const std::array<float, 3> zero{0, 0, 0};
  const auto* apply = std::get_if<LensVignetteApply>(&profile.vignetteApplication);
  // Written as a negated comparison so that a NaN strength also ends in zeros.
  if (profile.vignetting.empty() || !apply || !(apply->strength > 0)) return zero;
  float s;
  // Strength is capped at 1, and one of 0.0001 or less counts as none.
  if (apply->strength > 1) s = 1;
  else if (apply->strength > 0.0001f) s = apply->strength;
  else return zero;

  // Sorting needs a copy because the profile is const. The branches below rely on rising
  // f-numbers.
  std::vector<LensVignetting> rows = profile.vignetting;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const LensVignetting& a, const LensVignetting& b) { return a.aperture < b.aperture; });
  // A NaN f-number would find no bracketing rows; it counts as unknown.
  const double f = (!aperture || std::isnan(*aperture)) ? 8.0 : std::max(*aperture, 0.7);

  std::array<float, 3> k;
  // Outside the table the nearest end row is held, not extrapolated: at f/1.4 a table that starts
  // at 2.8 uses its 2.8 row.
  if (f <= rows.front().aperture) {
    k = {rows.front().k1, rows.front().k2, rows.front().k3};
  } else if (f >= rows.back().aperture) {
    k = {rows.back().k1, rows.back().k2, rows.back().k3};
  } else {
    // Finds the first row at or above f. A table with one row never gets here, since f is then
    // caught by one of the two ends, so rows 0 and 1 both exist and the row before i lies below f.
    size_t i = 1;
    while (i + 1 < rows.size() && !(rows[i].aperture >= f)) ++i;
    const LensVignetting& p = rows[i - 1];
    const LensVignetting& r = rows[i];
    // Interpolates in stops, not in f-numbers. At f/16 between rows 8 and 32, t = (4 - 3) / (5 -
    // 3) = 0.5, so k1 values of -0.3002 and -0.3371 give about -0.3187. The lower limit on the
    // divisor keeps nearly equal rows from dividing by almost zero.
    const double t = (std::log2(f) - std::log2(p.aperture)) /
                     std::max(std::log2(r.aperture) - std::log2(p.aperture), 0.0001);
    const float tf = float(t);
    k = {p.k1 + (r.k1 - p.k1) * tf, p.k2 + (r.k2 - p.k2) * tf, p.k3 + (r.k3 - p.k3) * tf};
  }
  // At full strength the multiplication is skipped, which leaves the values exactly as found; a
  // strength of 0.5 halves all three.
  if (s < 0.9999f)
    for (float& v : k) v *= s;
  return k;
}

}  // namespace kv
