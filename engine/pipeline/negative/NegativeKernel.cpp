/*
 * Supplies the kernel compiler with a factory that turns a generic argument list into a ready
 * operation. Uniforms are prepared once in the constructor, so the const process call has just to
 * forward spans to the row driver.
 */
#include "engine/pipeline/negative/NegativeKernel.hpp"

#include <memory>

#include "engine/pipeline/negative/NegativeKernelArguments.hpp"
#include "engine/pipeline/negative/NegativeKernelBlock.hpp"
#include "engine/pipeline/negative/NegativeKernelUniforms.hpp"
#include "engine/platform/image/KernelCompiler.hpp"

namespace kv {
namespace {

class NegativeToPositiveOp final : public img::ColorKernelOp {
 public:
  explicit NegativeToPositiveOp(const NegativeKernelArguments& a) : u_(prepareNegativeUniforms(a)) {}
  void process(const img::ColorSpan& span) const override {
    // The span position is passed on because the photo region test depends on where a pixel lies.
    negativeToPositiveRow(u_, span.in[0], span.out, span.count, span.x, span.y);
  }

 private:
  NegativeUniforms u_;
};

}  // namespace

std::optional<img::ColorKernel> compileNegativeKernel() {
  return img::compileColorKernel(kNegativeKernelName,
                                 [](const img::KernelArgs& args) -> std::shared_ptr<const img::ColorKernelOp> {
                                   const auto a = readNegativeKernelArguments(args);
                                   // A null operation reports a list of the wrong length or types.
                                   if (!a) return nullptr;
                                   return std::make_shared<NegativeToPositiveOp>(*a);
                                 });
}

}  // namespace kv
