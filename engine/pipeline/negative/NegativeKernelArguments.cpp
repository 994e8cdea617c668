/*
 * Converts between named kernel values and the flat positional list. Both directions use the same
 * visitor, so they agree on order.
 */
#include "engine/pipeline/negative/NegativeKernelArguments.hpp"

#include <variant>

namespace kv {

img::KernelArgs negativeKernelArgList(const img::Image& input, const NegativeKernelArguments& a) {
  img::KernelArgs list;
  list.reserve(kNegativeKernelArgumentCount);
  list.emplace_back(input);
  forEachNegativeKernelArgument(a, [&](const auto& v) { list.emplace_back(v); });
  return list;
}

std::optional<NegativeKernelArguments> readNegativeKernelArguments(const img::KernelArgs& args) {
  if (args.size() != kNegativeKernelArgumentCount || !std::holds_alternative<img::Image>(args[0]))
    return std::nullopt;
  NegativeKernelArguments a;
  // Slot 0 is the image. The length check above keeps i++ in bounds: the 108 visits read slots 1
  // to 108.
  size_t i = 1;
  bool fits = true;
  forEachNegativeKernelArgument(a, [&](auto& v) {
    using T = std::decay_t<decltype(v)>;
    if (const T* p = std::get_if<T>(&args[i++]))
      v = *p;
    else
      fits = false;
  });
  if (!fits) return std::nullopt;
  return a;
}

}  // namespace kv
