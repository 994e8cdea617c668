// Kernels are C++ functions; "compiling" one wraps it under its name. Compilation can be made to
// fail by name, standing in for a broken source text, so callers keep their "kernel missing" paths.
#pragma once

#include <optional>
#include <string>

#include "engine/platform/image/Image.hpp"

namespace kv::img {

std::optional<ColorKernel> compileColorKernel(const std::string& name, KernelFactory<ColorKernelOp> factory);
std::optional<WarpKernel> compileWarpKernel(const std::string& name, KernelFactory<WarpKernelOp> factory);
std::optional<GeneralKernel> compileGeneralKernel(const std::string& name, KernelFactory<GeneralKernelOp> factory);

// Whether compilations of `name` are made to fail (for kernel kinds compiled elsewhere).
bool kernelCompilationFails(const std::string& name);

// Tests only: make every later compilation of `name` fail (or succeed again).
void failKernelCompilationForTesting(const std::string& name, bool fail);

}  // namespace kv::img
