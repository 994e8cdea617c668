/*
 * Builds the pipeline's failures, pairing a Case that code can branch on with a finished Chinese
 * sentence for display. Names known only at run time are joined in here, so callers pass raw data
 * rather than wording.
 */
#include "engine/protocol/PipelineError.hpp"

namespace kv {

// Shows just the part after the last '/': "/a/b.tif" gives "b.tif", and a path without a slash is
// shown whole.
PipelineError PipelineError::cannotOpen(const std::string& filePath) {
  const auto slash = filePath.find_last_of('/');
  std::string name = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
  return {Case::cannotOpen, "无法打开图像：" + name};
}

// Without a model the sentence uses a generic phrase for the camera.
PipelineError PipelineError::unsupportedNikonNEF(const std::optional<std::string>& model) {
  return {Case::unsupportedNikonNEF,
          "无法解码" + (model ? " " + *model : std::string("这台尼康相机")) +
              "的 NEF。文件可能使用 HE / HE★ 高效率压缩；Apple RAW、LibRaw 与 darktable 均不能完整解码此压缩。"
              "请在相机中选择“无损压缩 RAW”，或先用 Nikon NX Studio 转为 16 位 TIFF。"};
}

// An absent model falls back to the maker's name.
PipelineError PipelineError::unsupportedFujifilmRAF(const std::optional<std::string>& model) {
  return {Case::unsupportedFujifilmRAF,
          "无法解码 " + model.value_or("FUJIFILM") +
              " 的 RAF，也未找到可用的内嵌预览。请检查文件是否完整，更新 macOS 相机支持，或使用富士软件先导出 16 位 TIFF。"};
}

PipelineError PipelineError::cannotRender() { return {Case::cannotRender, "图像渲染失败"}; }
PipelineError PipelineError::kernelUnavailable() { return {Case::kernelUnavailable, "颜色处理核心初始化失败"}; }
PipelineError PipelineError::cannotExport() { return {Case::cannotExport, "无法导出图像"}; }

}  // namespace kv
