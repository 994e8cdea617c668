/*
 * Tests how ImagePipeline is put together and what PipelineError tells the user. shared() must
 * give the same complete instance on each access, while make() builds a new one in which a kernel
 * that fails to compile empties just its own field. Failures are provoked by kernel name through a
 * global test switch, which has to be turned off again or it would reach later builds. The last
 * test fixes the exact Chinese wording of the messages.
 */
#include <gtest/gtest.h>

#include "engine/pipeline/ImagePipeline.hpp"
#include "engine/platform/image/KernelCompiler.hpp"
#include "engine/protocol/PipelineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {
namespace {

TEST(ImagePipeline, SharedIsBuiltOnceWithEveryPart) {
  const auto& first = ImagePipeline::shared();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->negativeKernel);
  EXPECT_TRUE(first->lensWarpKernel);
  EXPECT_TRUE(first->lensVignetteKernel);
  EXPECT_TRUE(first->lensRGBMergeKernel);
  ASSERT_TRUE(first->context);
  // Color spaces are compared by key, so equal spaces held in separate objects still match.
  EXPECT_EQ(first->workingColorSpace->key(), linearProPhotoColorSpace()->key());
  EXPECT_EQ(first->context->workingColorSpace()->key(), first->workingColorSpace->key());
  EXPECT_EQ(first->displayColorSpace->key(), color::displayP3()->key());
  EXPECT_EQ(first->context->options().cacheIntermediates, true);

  // A later access compiles nothing: a kernel that would now fail is still there.
  img::failKernelCompilationForTesting("negativeToPositive", true);
  const auto& second = ImagePipeline::shared();
  // The switch covers only the second access, which has to succeed while it is on.
  img::failKernelCompilationForTesting("negativeToPositive", false);
  // The same address shows that the second access built no new pipeline.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_TRUE(second->negativeKernel);
}

TEST(ImagePipeline, AKernelThatDoesNotCompileLeavesOnlyItsFieldEmpty) {
  for (const char* name : {"negativeToPositive", "lensWarp", "correctVignette", "mergeLensChannels"}) {
    img::failKernelCompilationForTesting(name, true);
    const auto p = ImagePipeline::make();
    // Turned off before the ASSERT below, which leaves the test on failure and would otherwise
    // keep this kernel failing for later tests.
    img::failKernelCompilationForTesting(name, false);
    ASSERT_TRUE(p) << name;
    // Expects an empty field only for the kernel switched off: with lensWarp, lensWarpKernel must
    // be empty and the other three set. The name is made a std::string so that text is compared,
    // not pointers.
    EXPECT_EQ(bool(p->negativeKernel), std::string(name) != "negativeToPositive") << name;
    EXPECT_EQ(bool(p->lensWarpKernel), std::string(name) != "lensWarp") << name;
    EXPECT_EQ(bool(p->lensVignetteKernel), std::string(name) != "correctVignette") << name;
    EXPECT_EQ(bool(p->lensRGBMergeKernel), std::string(name) != "mergeLensChannels") << name;
    EXPECT_TRUE(p->context) << name;
  }
}

TEST(ImagePipeline, PipelineErrorTexts) {
  // Only the last part of the path may appear in the message.
  EXPECT_EQ(PipelineError::cannotOpen("/Volumes/scan/roll 3/IMG_0042.CR3").userText(), "无法打开图像：IMG_0042.CR3");
  EXPECT_EQ(PipelineError::unsupportedNikonNEF(std::string("Z 8")).userText(),
            "无法解码 Z 8的 NEF。文件可能使用 HE / HE★ 高效率压缩；Apple RAW、LibRaw 与 darktable "
            "均不能完整解码此压缩。请在相机中选择“无损压缩 RAW”，或先用 Nikon NX Studio 转为 16 位 TIFF。");
  // Without a camera model the text falls back to a general phrase for a Nikon camera.
  EXPECT_EQ(PipelineError::unsupportedNikonNEF(std::nullopt).userText(),
            "无法解码这台尼康相机的 NEF。文件可能使用 HE / HE★ 高效率压缩；Apple RAW、LibRaw 与 darktable "
            "均不能完整解码此压缩。请在相机中选择“无损压缩 RAW”，或先用 Nikon NX Studio 转为 16 位 TIFF。");
  EXPECT_EQ(PipelineError::unsupportedFujifilmRAF(std::string("X-T5")).userText(),
            "无法解码 X-T5 的 RAF，也未找到可用的内嵌预览。请检查文件是否完整，更新 macOS "
            "相机支持，或使用富士软件先导出 16 位 TIFF。");
  // Here the maker's name takes the place of the missing model.
  EXPECT_EQ(PipelineError::unsupportedFujifilmRAF(std::nullopt).userText(),
            "无法解码 FUJIFILM 的 RAF，也未找到可用的内嵌预览。请检查文件是否完整，更新 macOS "
            "相机支持，或使用富士软件先导出 16 位 TIFF。");
  EXPECT_EQ(PipelineError::cannotRender().userText(), "图像渲染失败");
  EXPECT_EQ(PipelineError::kernelUnavailable().userText(), "颜色处理核心初始化失败");
  EXPECT_EQ(PipelineError::cannotExport().userText(), "无法导出图像");
  EXPECT_EQ(PipelineError::kernelUnavailable().kind(), PipelineError::Case::kernelUnavailable);
  // what() must carry the same text as userText(); STREQ compares the characters rather than the
  // pointers.
  EXPECT_STREQ(PipelineError::cannotExport().what(), "无法导出图像");
}

}  // namespace
}  // namespace kv
