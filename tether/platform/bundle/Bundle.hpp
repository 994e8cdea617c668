// A loadable code bundle: a folder such as "X.framework" or "X.bundle" (or a bare shared library)
// whose executable is opened at run time and whose functions are bound by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kvt::bundle {

class Bundle {
 public:
  // A bundle for `path` when something exists there; nothing otherwise. Nothing is loaded yet.
  static std::unique_ptr<Bundle> create(const std::string& path);
  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Opens the executable (the first candidate that exists, see executableCandidates). On failure
  // `error` gets the loader's text and the bundle stays unloaded.
  bool load(std::string* error);
  bool isLoaded() const { return handle_ != nullptr; }
  // A function's address by its unmangled name; null when it is not there or nothing is loaded.
  void* functionPointer(const char* name) const;

  const std::string& path() const { return path_; }
  // Where the executable may lie, in the order tried: the path itself when it is a file; else, for
  // a folder "Name.ext": Name, Versions/Current/Name, Contents/MacOS/Name, libName.so, Name.so.
  static std::vector<std::string> executableCandidates(const std::string& path);

 private:
  explicit Bundle(std::string path) : path_(std::move(path)) {}
  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace kvt::bundle
