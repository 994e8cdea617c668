#include "tether/platform/bundle/Bundle.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

namespace kvt::bundle {

namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string stemOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::unique_ptr<Bundle> Bundle::create(const std::string& path) {
  if (path.empty() || !exists(path)) return nullptr;
  return std::unique_ptr<Bundle>(new Bundle(path));
}

Bundle::~Bundle() {
  // Loaded SDKs stay mapped until the process ends: their threads and callbacks may still run.
}

std::vector<std::string> Bundle::executableCandidates(const std::string& path) {
  if (isRegularFile(path)) return {path};
  const std::string stem = stemOf(path);
  return {path + "/" + stem, path + "/Versions/Current/" + stem, path + "/Contents/MacOS/" + stem,
          path + "/lib" + stem + ".so", path + "/" + stem + ".so"};
}

bool Bundle::load(std::string* error) {
  if (handle_) return true;
  for (const std::string& candidate : executableCandidates(path_)) {
    if (!isRegularFile(candidate)) continue;
    // RTLD_LOCAL keeps the SDK's symbols out of the global namespace; RTLD_NOW finds a broken
    // library at load time rather than at the first call.
    handle_ = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) return true;
    if (error) {
      const char* why = ::dlerror();
      *error = why ? why : "dlopen failed";
    }
    return false;
  }
  if (error) *error = "no executable in " + path_;
  return false;
}

void* Bundle::functionPointer(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return ::dlsym(handle_, name);
}

}  // namespace kvt::bundle
