/*
 * Covers the messages exchanged with the engine: the request envelope, the parameters of
 * individual commands, the nested retouch, mask, noise and finish records, and the encoded
 * replies. Decoding happens in two stages: the envelope yields id and command while leaving the
 * parameters alone, and a decoder for the command then reads them. Many checks compare written
 * JSON, which works because keys are written in sorted order and absent members are left out.
 * Others test rules computed from decoded records, such as whether a mask is active or an image
 * needs finishing.
 */
#include <gtest/gtest.h>

#include "SettingsTestSupport.hpp"
#include "engine/protocol/ReplyRecords.hpp"
#include "engine/protocol/RequestRecords.hpp"

using namespace kv;

namespace {

// Holds a render request that decodes without error, so a failure after a change comes from that
// change.
json::Value renderLine() {
  json::Value params{{"handle", 1}, {"path", "/tmp/out.png"}, {"conversion", test::conversionJson()},
                     {"edits", test::editsJson()}};
  return json::Value{{"id", 3}, {"cmd", "render"}, {"params", params}};
}

// Applies the change to the params object inside a fresh request and returns the decode error
// text, or an empty string when decoding succeeds. Tests can thus compare the exact message or
// merely check that there is one.
std::string renderFailure(const std::function<void(json::Value&)>& change) {
  json::Value line = renderLine();
  change(line["params"]);
  try {
    decodeParams(line, decodeRenderParams);
  } catch (const json::DecodeError& e) {
    return e.description();
  }
  return "";
}

}  // namespace

TEST(RequestRecords, EnvelopeIgnoresParams) {
  // The number 7 is not a valid params value, yet the envelope decodes, so a reply can still carry
  // the right id when the parameters turn out to be bad.
  const Envelope e = decodeEnvelope(json::parse(R"({"id":-4,"cmd":"x","params":7})"));
  EXPECT_EQ(e.id, -4);
  EXPECT_EQ(e.cmd, "x");
  EXPECT_THROW(decodeEnvelope(json::parse(R"({"id":"4","cmd":"x"})")), json::DecodeError);
  EXPECT_THROW(decodeEnvelope(json::parse(R"({"id":4})")), json::DecodeError);
  EXPECT_THROW(decodeEnvelope(json::parse(R"([1])")), json::DecodeError);
}

TEST(RequestRecords, RenderParamsNestedFailures) {
  EXPECT_EQ(renderFailure([](json::Value&) {}), "");
  // The error path grows with nesting, from params through photoRegion to the missing key h, so a
  // caller can find the bad field.
  EXPECT_EQ(renderFailure([](json::Value& p) { p["photoRegion"] = json::parse(R"({"x":0,"y":0,"w":1})"); }),
            "keyNotFound at params.photoRegion.h: No value associated with key \"h\".");
  EXPECT_EQ(renderFailure([](json::Value& p) { p["conversion"].erase("printFilmLookStrength"); }),
            "keyNotFound at params.conversion.printFilmLookStrength: No value associated with key "
            "\"printFilmLookStrength\".");
  EXPECT_NE(renderFailure([](json::Value& p) { p["retouch"] = json::parse(R"([{"points":[[0.1,0.2]]}])"); }), "");
  EXPECT_NE(renderFailure([](json::Value& p) { p["finish"] = json::parse(R"({"watermark":{"anchor":"top"}})"); }), "");
  EXPECT_NE(renderFailure([](json::Value& p) { p["holes"] = json::parse(R"({"feather":2})"); }), "");
  // The mask lacks "adjust", which is required; an empty components list is accepted when "adjust"
  // is there.
  EXPECT_NE(renderFailure([](json::Value& p) { p["masks"] = json::parse(R"([{"components":[]}])"); }), "");
  EXPECT_NE(renderFailure([](json::Value& p) { p["noise"] = json::parse(R"({"luminance":"high"})"); }), "");
  EXPECT_NE(renderFailure([](json::Value& p) { p["maskOverlay"] = 1.5; }), "");
  EXPECT_NE(renderFailure([](json::Value& p) { p["filmBase"] = json::Value::object(); }), "");
  // An unknown mask kind, a null optional record and unknown keys at either level must all pass,
  // so requests with additions this decoder doesn't know still work.
  EXPECT_EQ(renderFailure([](json::Value& p) {
              p["masks"] = json::parse(R"([{"components":[{"kind":"spiral"}],"adjust":{},"extra":1}])");
              p["noise"] = nullptr;
              p["unknownKey"] = true;
            }),
            "");
}

TEST(RequestRecords, ParamsMustBeAnObject) {
  // Missing, null and array params are all refused, even for a command with few parameters.
  for (const char* line : {R"({"id":1,"cmd":"unload"})", R"({"id":1,"cmd":"unload","params":null})",
                           R"({"id":1,"cmd":"unload","params":[1]})"})
    EXPECT_THROW(decodeParams(json::parse(line), decodeHandleParams), json::DecodeError) << line;
  // There is no id or cmd here: decodeParams looks at params alone and leaves the envelope keys to
  // decodeEnvelope.
  EXPECT_EQ(decodeParams(json::parse(R"({"params":{"handle":2,"zz":1}})"), decodeHandleParams).handle, 2);
  const auto cp = decodeParams(json::parse(R"({"params":{}})"), decodeCameraProfilesParams);
  EXPECT_FALSE(cp.path || cp.folders || cp.profile);
}

TEST(RequestRecords, CameraWhiteReading) {
  // "red" holds text, which the full film base decoder would refuse. This reader picks out the
  // white point and ignores the rest, so an incomplete film base is enough. A cameraWhite of the
  // wrong type still throws.
  const auto p = decodeParams(
      json::parse(R"({"params":{"filmBaseOverride":{"cameraWhite":[0.5,1,0.7],"red":"ignored"}}})"),
      decodeCameraWhiteParams);
  ASSERT_TRUE(p.filmBaseOverride);
  EXPECT_EQ(p.filmBaseOverride->cameraWhite, (std::vector<double>{0.5, 1, 0.7}));
  EXPECT_FALSE(p.filmBase);
  EXPECT_THROW(decodeParams(json::parse(R"({"params":{"filmBase":{"cameraWhite":"x"}}})"), decodeCameraWhiteParams),
               json::DecodeError);
}

TEST(RetouchRecords, HealStrokeKeyIsSortedJson) {
  // The second point has a single coordinate and must survive unchanged, so the decoder doesn't
  // enforce pairs; code that reads points can't assume two numbers. The null flip decodes as
  // absent and disappears from the output.
  const json::Value v = json::parse(R"({"size":0.02,"points":[[0.1,0.2],[0.3]],"mode":2,"source":[0.1,-0.2],
      "auto":true,"flip":null})");
  const HealStroke s = decodeHealStroke(v, "s");
  EXPECT_EQ(s.autoFlag, true);
  EXPECT_FALSE(s.flip);
  EXPECT_EQ(json::write(encodeHealStroke(s)),
            R"({"auto":true,"mode":2,"points":[[0.1,0.2],[0.3]],"size":0.02,"source":[0.1,-0.2]})");
  EXPECT_THROW(decodeHealStroke(json::parse(R"({"size":0.1,"points":[[0.1,"a"]]})"), "s"), json::DecodeError);
}

TEST(LocalMaskRecords, ActiveMasks) {
  struct Case {
    const char* name;
    const char* json;
    bool active;
  };
  // A mask is active when it is not hidden, has at least one component, has an amount above 0 and
  // has a slider that isn't zero. A missing amount doesn't switch it off, a null slider counts as
  // unset, and negative sliders count, as sharpness -3 shows. The component kind plays no part.
  const Case cases[] = {
      {"slider at 5", R"({"components":[{"kind":"radial"}],"adjust":{"exposure":5}})", true},
      {"amount 0", R"({"components":[{"kind":"radial"}],"adjust":{"exposure":5},"amount":0})", false},
      {"negative amount", R"({"components":[{"kind":"radial"}],"adjust":{"exposure":5},"amount":-1})", false},
      {"hidden", R"({"components":[{"kind":"radial"}],"adjust":{"exposure":5},"hidden":true})", false},
      {"no components", R"({"components":[],"adjust":{"exposure":5}})", false},
      {"sliders zero", R"({"components":[{"kind":"radial"}],"adjust":{"exposure":0,"tint":null}})", false},
      {"unknown kind still active", R"({"components":[{"kind":"spiral"}],"adjust":{"sharpness":-3}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeLocalMask(json::parse(c.json), "m").isActive(), c.active) << c.name;
}

TEST(LocalMaskRecords, RoundTrip) {
  const json::Value v = json::parse(R"({"id":"m1","components":[{"kind":"brush","op":"subtract",
      "strokes":[{"points":[[0.1,0.1],[0.2,0.2]],"size":0.05,"erase":true}],"samples":[[50,1,2]],"rx":0.2}],
      "adjust":{"temp":10,"dehaze":-5},"amount":1.5})");
  const LocalMask m = decodeLocalMask(v, "m");
  EXPECT_EQ(decodeLocalMask(encodeLocalMask(m), "m"), m);
  // The input lists its keys in another order; parsing and writing both sides sorts them, so the
  // texts can match.
  EXPECT_EQ(json::write(encodeLocalMask(m)), json::write(v));
}

TEST(FinishRecords, NeedsFinishing) {
  struct Case {
    const char* json;
    bool needs;
  };
  // Numeric limits count only above zero: a longEdge of 1200 needs finishing, -5 does not. A
  // watermark needs text that is more than whitespace, whereas meta counts by being present, even
  // when empty. A bitDepth of 8 calls for work and 16 does not, and sharpenAmount has no effect by
  // itself.
  const Case cases[] = {
      {"{}", false},
      {R"({"sharpen":""})", true},
      {R"({"watermark":{"text":" \n\t "}})", false},
      {R"({"watermark":{"text":" a "}})", true},
      {R"({"meta":{}})", true},
      {R"({"limitKb":0})", false},
      {R"({"limitKb":300})", true},
      {R"({"ppi":0})", false},
      {R"({"ppi":300})", true},
      {R"({"longEdge":-5})", false},
      {R"({"longEdge":1200})", true},
      {R"({"megapixels":12})", true},
      {R"({"bitDepth":16})", false},
      {R"({"bitDepth":8})", true},
      {R"({"sharpenAmount":"high"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decodeFinishParams(json::parse(c.json), "finish").needsFinishing(), c.needs) << c.json;
  EXPECT_FALSE(FinishParams{}.needsFinishing());
  EXPECT_THROW(decodeFinishParams(json::parse(R"({"limitKb":2.5})"), "finish"), json::DecodeError);
}

TEST(ReplyRecords, AnalyzeResultPutsWhitePointKeysInsideFilmBase) {
  AnalyzeResult r;
  r.filmBase = FilmBase{};
  r.ms = 12;
  r.cameraWhite = std::vector<double>{0.5, 1, 0.75};
  r.whiteSource = "frame";
  r.baseForeign = false;
  const json::Value v = encodeResult(r);
  // The two keys are filmBase and ms; the white-point values must not appear beside them at the
  // top level.
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v["filmBase"]["cameraWhite"], json::parse("[0.5,1,0.75]"));
  EXPECT_EQ(v["filmBase"]["whiteSource"], "frame");
  EXPECT_FALSE(v["filmBase"].contains("neutralFraction"));
  // The same object comes back as a film base.
  EXPECT_EQ(decodeFilmBase(v["filmBase"], "filmBase"), FilmBase{});

  // Without a film base there is no object to hold the white-point keys, so whiteSource is dropped
  // although it is set.
  AnalyzeResult slide;
  slide.positiveAnalysis = SlideAnalysis{};
  slide.whiteSource = "light";
  slide.ms = 3;
  const json::Value s = encodeResult(slide);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(s.contains("positiveAnalysis"));
  EXPECT_FALSE(s.contains("whiteSource"));
}

TEST(ReplyRecords, FixedEncodings) {
  EXPECT_EQ(json::write(encodeResult(Empty{})), "{}");
  // The last member is empty and its key is therefore omitted. Slashes and blanks in the path are
  // written unescaped.
  ImageResult img{"/a/b c.png", 10, 20, 5, std::nullopt};
  EXPECT_EQ(json::write(encodeResult(img)), R"({"height":20,"ms":5,"path":"/a/b c.png","width":10})");
  CameraProfilesResult cp;
  cp.profiles.push_back({"/p/x.dcp", "X", "", true, false});
  EXPECT_EQ(json::write(encodeResult(cp)),
            R"({"profiles":[{"camera":"","matches":true,"name":"X","path":"/p/x.dcp","user":false}]})");
  // Rect members run x, y, w, h, so the narrow strip {0, 0, 0.05, 1} must appear with w 0.05 and h
  // 1. The photo region comes before the film base region in the struct, the reverse of the sorted
  // output.
  SynthResult syn{"/s.tif", 3, 2, Rect{0.1, 0.2, 0.5, 0.5}, Rect{0, 0, 0.05, 1}, "n"};
  EXPECT_EQ(json::write(encodeResult(syn)),
            R"({"filmBaseRegion":{"h":1,"w":0.05,"x":0,"y":0},"height":2,"note":"n","path":"/s.tif","photoRegion":{"h":0.5,"w":0.5,"x":0.1,"y":0.2},"width":3})");
}

TEST(RetouchRecords, NoiseAndHoleParams) {
  const NoiseParams n = decodeNoiseParams(json::parse(R"({"luminance":40,"colorDetail":null,"x":1})"), "noise");
  EXPECT_EQ(n.luminance, 40.0);
  EXPECT_FALSE(n.colorDetail);
  EXPECT_EQ(json::write(encodeNoiseParams(n)), R"({"luminance":40})");
  EXPECT_THROW(decodeHoleParams(json::parse(R"({"feather":1})"), "holes"), json::DecodeError);
  // strength is required, so null is refused here, unlike the null colorDetail above, which
  // decodes as absent.
  EXPECT_THROW(decodeHoleParams(json::parse(R"({"strength":null})"), "holes"), json::DecodeError);
  const HoleParams h = decodeHoleParams(json::parse(R"({"strength":60})"), "holes");
  EXPECT_EQ(json::write(encodeHoleParams(h)), R"({"strength":60})");
}

TEST(FinishRecords, EncodingLeavesAbsentMembersOut) {
  const json::Value v = json::parse(R"({"longEdge":2000,"watermark":{"text":"© me","shadow":false},
      "meta":{"artist":"A"},"bitDepth":8,"sharpen":null})");
  const FinishParams f = decodeFinishParams(v, "finish");
  // A shadow of false stays in the output because it was given; only absent members and the null
  // sharpen are omitted.
  EXPECT_EQ(json::write(encodeFinishParams(f)),
            R"({"bitDepth":8,"longEdge":2000,"meta":{"artist":"A"},"watermark":{"shadow":false,"text":"© me"}})");
  EXPECT_EQ(decodeFinishParams(encodeFinishParams(f), "finish"), f);
}
