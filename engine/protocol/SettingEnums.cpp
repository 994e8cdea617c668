/*
 * Maps each setting enumeration to its display text and back through one constant table per type.
 * label scans a table by case, fromLabel scans the same table by text, and allCases copies its
 * first column, so a single row feeds all three. The texts double as the JSON values, so editing a
 * string here leaves values saved with the old text unmatched. Nothing here is mutable, so calls
 * need no order.
 */
#include "engine/protocol/SettingEnums.hpp"

#include <array>
#include <utility>

namespace kv {

namespace {

// N must equal the number of rows. With fewer rows the array is padded with the zero enumerator
// and an empty text, which fromLabel would then match for empty input; with more rows it does not
// compile.
template <class E, size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

// The Chinese parentheses are U+FF08/U+FF09; the print-film dot is U+00B7 with a blank each side.
constexpr Table<NegativeType, 3> kNegativeTypes{{
    {NegativeType::color, "彩色负片"},
    {NegativeType::blackAndWhite, "黑白负片"},
    {NegativeType::positive, "彩色正片 / 反转片"},
}};
constexpr Table<ScanIllumination, 3> kScanIlluminations{{
    {ScanIllumination::automatic, "自动识别"},
    {ScanIllumination::standard, "普通光源"},
    {ScanIllumination::rgbBacklight, "RGB 窄带背光（实验）"},
}};
constexpr Table<FilmProfile, 5> kFilmProfiles{{
    {FilmProfile::automatic, "自动（基于 Dmin）"},
    {FilmProfile::generic, "通用彩色负片"},
    {FilmProfile::vision3, "Kodak Vision3"},
    {FilmProfile::ektar100, "Kodak Ektar 100"},
    {FilmProfile::phoenixII, "HARMAN Phoenix II"},
}};
constexpr Table<ColorModel, 5> kColorModels{{
    {ColorModel::neutral, "科学中性"},
    {ColorModel::ra4Neutral, "RA-4 中性（实验）"},
    {ColorModel::frontier, "Fujifilm SP-3000"},
    {ColorModel::noritsu, "Noritsu HS-1800"},
    {ColorModel::kodak2383, "Kodak 2383 实验"},
}};
constexpr Table<ToneProfile, 3> kToneProfiles{{
    {ToneProfile::linearGamma, "Linear + Gamma"},
    {ToneProfile::soft, "柔和高光"},
    {ToneProfile::standard, "标准暗房"},
}};
constexpr Table<PrintFilmLook, 7> kPrintFilmLooks{{
    {PrintFilmLook::none, "无（保持当前色彩）"},
    {PrintFilmLook::kodak2383D55, "Kodak 2383 · D55"},
    {PrintFilmLook::kodak2383D60, "Kodak 2383 · D60"},
    {PrintFilmLook::kodak2383D65, "Kodak 2383 · D65"},
    {PrintFilmLook::fujifilm3513D55, "Fujifilm 3513 · D55"},
    {PrintFilmLook::fujifilm3513D60, "Fujifilm 3513 · D60"},
    {PrintFilmLook::fujifilm3513D65, "Fujifilm 3513 · D65"},
}};

// A value with no row, such as one cast from an out-of-range integer, gives an empty view and not
// an error.
template <class E, size_t N>
std::string_view find(const Table<E, N>& t, E c) {
  for (const auto& [e, l] : t)
    if (e == c) return l;
  return {};
}

// Scoped enums and string_view do not convert into each other, so the second argument alone
// decides which find is meant.
template <class E, size_t N>
std::optional<E> find(const Table<E, N>& t, std::string_view text) {
  for (const auto& [e, l] : t)
    if (l == text) return e;
  return std::nullopt;
}

// Keeps the row order, so allCases follows the declaration order only while each table lists its
// cases in that order.
template <class E, size_t N>
constexpr std::array<E, N> cases(const Table<E, N>& t) {
  std::array<E, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = t[i].first;
  return out;
}

}  // namespace

std::string_view label(NegativeType c) { return find(kNegativeTypes, c); }
std::string_view label(ScanIllumination c) { return find(kScanIlluminations, c); }
std::string_view label(FilmProfile c) { return find(kFilmProfiles, c); }
std::string_view label(ColorModel c) { return find(kColorModels, c); }
std::string_view label(ToneProfile c) { return find(kToneProfiles, c); }
std::string_view label(PrintFilmLook c) { return find(kPrintFilmLooks, c); }

// Another enum needs a table, a label overload and one more expansion below. The static constexpr
// array gives the returned span storage that outlives the call.
#define KV_ENUM_TABLE(E, table)                                            \
  template <>                                                              \
  std::optional<E> fromLabel<E>(std::string_view text) {                   \
    return find(table, text);                                              \
  }                                                                        \
  template <>                                                              \
  std::span<const E> allCases<E>() {                                       \
    static constexpr auto all = cases(table);                              \
    return all;                                                            \
  }

KV_ENUM_TABLE(NegativeType, kNegativeTypes)
KV_ENUM_TABLE(ScanIllumination, kScanIlluminations)
KV_ENUM_TABLE(FilmProfile, kFilmProfiles)
KV_ENUM_TABLE(ColorModel, kColorModels)
KV_ENUM_TABLE(ToneProfile, kToneProfiles)
KV_ENUM_TABLE(PrintFilmLook, kPrintFilmLooks)

#undef KV_ENUM_TABLE

}  // namespace kv
