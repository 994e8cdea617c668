/*
 * Feeds cube texts to parseCubeLUT and checks that it returns either a complete lattice or
 * nothing. A table of cases covers layout, size lines, bad numbers and Unicode separators; the
 * accepted ones must yield the same eight entries, which one helper writes as text and another
 * builds as floats. Separate tests then check entry order, values outside the domain and a text
 * with far too many lines. An entry holds three numbers in the text and four in the result, where
 * alpha 1 is added.
 */
#include "engine/pipeline/printfilm/PrintFilmCubeParser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

// Eight distinct entries of a size-2 lattice, one per line, joined by `sep`.
std::string eightLines(const std::string& sep = "\n", int count = 8) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // Multiples of 0.125 are exact in six decimals and in float, so the parsed data can be
    // compared for equality.
    out += std::to_string(i * 0.125) + " " + std::to_string(0.5) + " " + std::to_string(1 - i * 0.125) + sep;
  }
  return out;
}

std::vector<float> expectedEight() {
  std::vector<float> v;
  for (int i = 0; i < 8; ++i) v.insert(v.end(), {i * 0.125f, 0.5f, 1 - i * 0.125f, 1.0f});
  return v;
}

struct CubeCase {
  const char* name;
  std::string text;
  int wantDimension;  // 0: nothing
};

// U+0085, the next-line control character, in UTF-8.
const std::string kNEL = "\xC2\x85";

class CubeParse : public ::testing::TestWithParam<CubeCase> {};

TEST_P(CubeParse, GivesDimensionOrNothing) {
  const CubeCase& c = GetParam();
  const auto cube = parseCubeLUT(c.text);
  // Zero stands for a refused text, and there is no cube to inspect after that.
  if (c.wantDimension == 0) {
    EXPECT_FALSE(cube.has_value());
    return;
  }
  ASSERT_TRUE(cube.has_value());
  EXPECT_EQ(cube->dimension, c.wantDimension);
  EXPECT_EQ(cube->data, expectedEight());
}

// A size n is accepted just when n³ entries are found, wherever the size line stands. Lines that
// are not three numbers are skipped, but a three-number line with nan, inf or a value beyond float
// range refuses the whole text. The nan case still has eight lines, so its count is not what
// fails. Size 1 is refused although its single entry matches 1³, and the cube of the largest int64
// would overflow if it were computed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CubeParse,
    ::testing::Values(
        CubeCase{"plain", "LUT_3D_SIZE 2\n" + eightLines(), 2},
        CubeCase{"crlf_comments_title_domain",
                 "TITLE \"look\"\r\n   # comment after blanks\r\n\t#tab comment\r\nDOMAIN_MIN 0 0 0\r\n"
                 "DOMAIN_MAX 1 1 1\r\nLUT_1D_SIZE 4\r\nLUT_3D_SIZE 2\r\n\r\n" + eightLines("\r\n"),
                 2},
        CubeCase{"seven_lines", "LUT_3D_SIZE 2\n" + eightLines("\n", 7), 0},
        CubeCase{"nine_lines", "LUT_3D_SIZE 2\n" + eightLines("\n", 9), 0},
        CubeCase{"four_numbers_and_word_ignored", "LUT_3D_SIZE 2\n0.1 0.2 0.3 0.4\nred 0.2 0.3\n" + eightLines(), 2},
        CubeCase{"later_size_wins", "LUT_3D_SIZE 17\nLUT_3D_SIZE 2\n" + eightLines(), 2},
        CubeCase{"size_without_value_changes_nothing", "LUT_3D_SIZE 2\nLUT_3D_SIZE\n" + eightLines(), 2},
        CubeCase{"data_before_size", eightLines() + "LUT_3D_SIZE 2 extra tokens\n", 2},
        CubeCase{"size_one", "LUT_3D_SIZE 1\n0 0 0\n", 0},
        CubeCase{"size_not_integer", "LUT_3D_SIZE 2.0\n" + eightLines(), 0},
        CubeCase{"size_word", "LUT_3D_SIZE two\n" + eightLines(), 0},
        CubeCase{"size_negative", "LUT_3D_SIZE -2\n" + eightLines(), 0},
        CubeCase{"size_overflows_int64", "LUT_3D_SIZE 99999999999999999999\n" + eightLines(), 0},
        CubeCase{"size_int64_max", "LUT_3D_SIZE 9223372036854775807\n" + eightLines(), 0},
        CubeCase{"size_above_maximum", "LUT_3D_SIZE 129\n" + eightLines(), 0},
        CubeCase{"no_size", eightLines(), 0},
        CubeCase{"empty", "", 0},
        CubeCase{"only_breaks", "\n\r\n\n", 0},
        CubeCase{"nan_value", "LUT_3D_SIZE 2\nnan 0 0\n" + eightLines("\n", 7), 0},
        CubeCase{"extra_inf_line", "LUT_3D_SIZE 2\n" + eightLines() + "0 inf 0\n", 0},
        CubeCase{"beyond_float_range", "LUT_3D_SIZE 2\n" + eightLines() + "0 0 1e39\n", 0},
        CubeCase{"unicode_line_breaks",
                 "LUT_3D_SIZE 2" + kNEL +
                     [] {
                       // One entry ends with each kind of break. If one were not recognised, two
                       // entries would run together on a line of six numbers and the count would
                       // fall short of eight.
                       const std::string seps[] = {"\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\n", "\r\n"};
                       std::string s;
                       for (int i = 0; i < 8; ++i)
                         s += std::to_string(i * 0.125) + " 0.5 " + std::to_string(1 - i * 0.125) + seps[i];
                       return s;
                     }(),
                 2},
        CubeCase{"unicode_space_between_numbers",
                 "LUT_3D_SIZE 2\n" +
                     [] {
                       std::string s;
                       // A leading plus sign, a tab followed by a space, and a no-break space
                       // (U+00A0) must all be read as part of normal number lines.
                       for (int i = 0; i < 8; ++i)
                         s += "+" + std::to_string(i * 0.125) + "\t 0.5" + "\xC2\xA0" + std::to_string(1 - i * 0.125) + "\n";
                       return s;
                     }(),
                 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CubeParse, ValuesKeepFileOrderAndAlphaOne) {
  std::string text = "LUT_3D_SIZE 2\n";
  for (int i = 0; i < 8; ++i) text += std::to_string(i) + " " + std::to_string(10 + i) + " -" + std::to_string(i) + "e-1\n";
  const auto cube = parseCubeLUT(text);
  ASSERT_TRUE(cube);
  ASSERT_EQ(cube->data.size(), 32u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(cube->data[4 * i + 0], float(i));
    EXPECT_EQ(cube->data[4 * i + 1], float(10 + i));
    EXPECT_FLOAT_EQ(cube->data[4 * i + 2], -i * 0.1f);
    EXPECT_EQ(cube->data[4 * i + 3], 1.0f);
  }
}

TEST(CubeParse, ValuesOutsideTheDomainAreKept) {
  // The domain line neither rescales nor clamps: 3 lies above even the stated maximum of 2 and
  // comes back as 3.
  std::string text = "LUT_3D_SIZE 2\nDOMAIN_MAX 2 2 2\n";
  for (int i = 0; i < 8; ++i) text += "1.5 -0.25 3\n";
  const auto cube = parseCubeLUT(text);
  ASSERT_TRUE(cube);
  EXPECT_EQ(cube->data[0], 1.5f);
  EXPECT_EQ(cube->data[1], -0.25f);
  EXPECT_EQ(cube->data[2], 3.0f);
}

TEST(CubeParse, ManyMoreLinesThanAnyLatticeStopEarly) {
  // Far more entries than 128^3 without a matching size: rejected without keeping them all.
  std::string text = "LUT_3D_SIZE 2\n";
  text.reserve(6 * (128 * 128 * 128 + 10));
  // One line more than 128³ = 2,097,152, where size 2 needs just eight.
  for (int i = 0; i < 128 * 128 * 128 + 1; ++i) text += "0 0 0\n";
  EXPECT_FALSE(parseCubeLUT(text));
}

}  // namespace
}  // namespace kv
