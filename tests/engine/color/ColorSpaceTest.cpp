/*
 * Checks the colour spaces against known numbers and against themselves. Matrices are tested by
 * where they send white, transfer curves and ICC profiles by going out and back, and the converter
 * by neutrals, a saturated colour and grey input. Tolerances are wider where a profile has been
 * written and read again.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/color/Converter.hpp"

using namespace kv::color;

// White (1, 1, 1) must land on D50, the white of the ICC connection space, whatever white the
// space itself is defined with.
TEST(ColorSpace, NamedSpacesMapWhiteToD50) {
  for (const auto& cs : {srgb(), displayP3(), adobeRGB1998(), extendedLinearITUR2020()}) {
    const auto w = apply(cs->toXYZ(), {1, 1, 1});
    EXPECT_NEAR(w[0], 0.9642, 1e-4) << cs->name();
    EXPECT_NEAR(w[1], 1.0, 1e-4) << cs->name();
    EXPECT_NEAR(w[2], 0.8249, 1e-4) << cs->name();
  }
  // The sRGB luminance row, D50-adapted, as ICC profiles carry it.
  const auto y = srgb()->luminanceWeights();
  EXPECT_NEAR(y[0], 0.2225, 1e-3);
  EXPECT_NEAR(y[1], 0.7169, 1e-3);
}

// The samples include a negative value and one above 1, so the curves must be invertible outside
// the nominal range as well, not clamp.
TEST(ColorSpace, TransfersRoundTrip) {
  for (const auto& cs : {srgb(), adobeRGB1998(), genericGray22()})
    for (float v : {-0.3f, 0.0f, 0.002f, 0.04f, 0.5f, 1.0f, 1.7f}) {
      const float lin = cs->transfer().toLinear(v);
      EXPECT_NEAR(cs->transfer().fromLinear(lin), v, 1e-5) << cs->name() << " " << v;
    }
}

TEST(ColorSpace, IccProfilesRoundTrip) {
  for (const auto& cs : {srgb(), displayP3(), adobeRGB1998(), linearGray()}) {
    const auto icc = cs->iccData();
    // An ICC header alone takes 128 bytes, so a usable profile must be longer.
    ASSERT_GT(icc.size(), 128u) << cs->name();
    const auto back = ColorSpace::fromICC(icc);
    ASSERT_TRUE(back) << cs->name();
    EXPECT_EQ(back->model(), cs->model());
    EXPECT_EQ(back->name(), cs->name());
    if (cs->model() == Model::rgb) {
      for (int i = 0; i < 9; ++i) EXPECT_NEAR(back->toXYZ()[i], cs->toXYZ()[i], 2e-4) << cs->name() << i;
    }
    float px[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    // A space and its own read-back should convert as an identity, apart from the rounding of the
    // stored profile.
    Converter(cs, back).convert(px, 1);
    EXPECT_NEAR(px[0], 0.25f, 2e-3);
    EXPECT_NEAR(px[2], 0.75f, 2e-3);
  }
}

TEST(ColorSpace, FromIccRefusesGarbage) {
  EXPECT_EQ(ColorSpace::fromICC({}), nullptr);
  EXPECT_EQ(ColorSpace::fromICC(std::vector<uint8_t>(500, 0x41)), nullptr);
  auto icc = srgb()->iccData();
  // A profile cut in half still starts with a valid header, so the refusal has to come from
  // checking beyond it.
  icc.resize(icc.size() / 2);
  EXPECT_EQ(ColorSpace::fromICC(icc), nullptr);
}

TEST(ColorSpace, ConverterBetweenSpacesKeepsNeutralsAndInverts) {
  const Converter there(srgb(), displayP3()), back(displayP3(), srgb());
  float px[8] = {0.5f, 0.5f, 0.5f, 1, 0.9f, 0.1f, 0.2f, 0.5f};
  there.convert(px, 2);
  EXPECT_NEAR(px[0], 0.5f, 1e-4);
  EXPECT_NEAR(px[2], 0.5f, 1e-4);
  EXPECT_LT(px[4], 0.9f);  // saturated sRGB red sits inside P3
  // Alpha is no colour channel and must come through exactly.
  EXPECT_EQ(px[7], 0.5f);
  back.convert(px, 2);
  EXPECT_NEAR(px[4], 0.9f, 1e-4);
  EXPECT_NEAR(px[5], 0.1f, 1e-4);
  float g[4] = {0.2f, 0.2f, 0.2f, 1};
  Converter(linearGray(), srgb()).convert(g, 1);
  // Linear grey 0.2 is encoded with the sRGB curve, to about 0.48, and spread equally over the
  // channels.
  EXPECT_NEAR(g[0], srgb()->transfer().fromLinear(0.2f), 1e-4);
  EXPECT_NEAR(g[0], g[2], 1e-5);
}
