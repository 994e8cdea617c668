/*
 * Pins the error texts shown to users, including where a file name or camera model is inserted,
 * and checks that what() carries the same text.
 */
#include <gtest/gtest.h>

#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PipelineError.hpp"

using namespace kv;

TEST(PipelineError, UserTexts) {
  // Only the last path component reaches the user, so the folders "/scans/roll 1" are dropped.
  EXPECT_EQ(PipelineError::cannotOpen("/scans/roll 1/frame.tif").userText(), "无法打开图像：frame.tif");
  EXPECT_EQ(PipelineError::cannotRender().userText(), "图像渲染失败");
  EXPECT_EQ(PipelineError::kernelUnavailable().userText(), "颜色处理核心初始化失败");
  EXPECT_EQ(PipelineError::cannotExport().userText(), "无法导出图像");
  EXPECT_EQ(std::string(PipelineError::cannotExport().what()), "无法导出图像");
  EXPECT_EQ(PipelineError::cannotRender().kind(), PipelineError::Case::cannotRender);
}

TEST(PipelineError, ModelPlacementInTheRawTexts) {
  // The NEF tail starts without a blank and the RAF tail with one. Both tests with a model put a
  // blank before it; without a model, NEF falls back to a generic phrase and RAF to the maker's
  // name.
  const std::string nefTail =
      "的 NEF。文件可能使用 HE / HE★ 高效率压缩；Apple RAW、LibRaw 与 darktable 均不能完整解码此压缩。"
      "请在相机中选择“无损压缩 RAW”，或先用 Nikon NX Studio 转为 16 位 TIFF。";
  EXPECT_EQ(PipelineError::unsupportedNikonNEF(std::string("Z 8")).userText(), "无法解码 Z 8" + nefTail);
  EXPECT_EQ(PipelineError::unsupportedNikonNEF(std::nullopt).userText(), "无法解码这台尼康相机" + nefTail);
  const std::string rafTail =
      " 的 RAF，也未找到可用的内嵌预览。请检查文件是否完整，更新 macOS 相机支持，或使用富士软件先导出 16 位 TIFF。";
  EXPECT_EQ(PipelineError::unsupportedFujifilmRAF(std::string("X-T5")).userText(), "无法解码 X-T5" + rafTail);
  EXPECT_EQ(PipelineError::unsupportedFujifilmRAF(std::nullopt).userText(), "无法解码 FUJIFILM" + rafTail);
}

TEST(EngineError, MessageIsTheText) {
  const EngineError e("cannot reopen /a/b.tif");
  EXPECT_EQ(e.description(), "cannot reopen /a/b.tif");
  EXPECT_STREQ(e.what(), "cannot reopen /a/b.tif");
}
