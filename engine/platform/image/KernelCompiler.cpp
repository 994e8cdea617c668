/*
 * Wraps a factory under its name as a colour, warp or general kernel, and gives nullopt when the
 * factory is empty or the name is on a process-wide failure list. The list is shared by all three
 * compile functions and read and written under one mutex; a kernel already compiled is not
 * affected by later changes to it.
 */
#include "engine/platform/image/KernelCompiler.hpp"

#include <mutex>
#include <set>

namespace kv::img {

namespace {

// Function-local, so it exists on first use even during another unit's static initialisation.
std::mutex& failMutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& failing() {
  static std::set<std::string> s;
  return s;
}
}  // namespace

bool kernelCompilationFails(const std::string& name) {
  std::lock_guard<std::mutex> lock(failMutex());
  return failing().count(name) > 0;
}

void failKernelCompilationForTesting(const std::string& name, bool fail) {
  std::lock_guard<std::mutex> lock(failMutex());
  if (fail) failing().insert(name);
  else failing().erase(name);
}

std::optional<ColorKernel> compileColorKernel(const std::string& name, KernelFactory<ColorKernelOp> f) {
  if (kernelCompilationFails(name) || !f) return std::nullopt;
  return ColorKernel(name, std::move(f));
}

std::optional<WarpKernel> compileWarpKernel(const std::string& name, KernelFactory<WarpKernelOp> f) {
  if (kernelCompilationFails(name) || !f) return std::nullopt;
  return WarpKernel(name, std::move(f));
}

std::optional<GeneralKernel> compileGeneralKernel(const std::string& name, KernelFactory<GeneralKernelOp> f) {
  if (kernelCompilationFails(name) || !f) return std::nullopt;
  return GeneralKernel(name, std::move(f));
}

}  // namespace kv::img
