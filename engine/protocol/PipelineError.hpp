// Decode, render and export failures with the texts the user sees.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace kv {

// Carries a Case and its user text together. The constructor is private, so a new kind of failure
// needs both an enumerator and a static factory here.
class PipelineError : public std::exception {
 public:
  enum class Case { cannotOpen, unsupportedNikonNEF, unsupportedFujifilmRAF, cannotRender, kernelUnavailable, cannotExport };

  static PipelineError cannotOpen(const std::string& filePath);
  static PipelineError unsupportedNikonNEF(const std::optional<std::string>& cameraModel);
  static PipelineError unsupportedFujifilmRAF(const std::optional<std::string>& cameraModel);
  static PipelineError cannotRender();
  static PipelineError kernelUnavailable();
  static PipelineError cannotExport();

  Case kind() const { return case_; }
  const std::string& userText() const { return text_; }
  // Gives generic std::exception handlers the same text as userText(). The pointer is into text_,
  // so it must not outlive this object.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  PipelineError(Case c, std::string text) : case_(c), text_(std::move(text)) {}
  Case case_;
  std::string text_;
};

}  // namespace kv
