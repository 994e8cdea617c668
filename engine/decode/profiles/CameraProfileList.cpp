/*
 * Builds a sorted, duplicate-free list of the .dcp profiles in the caller's folders and two
 * standard ones. Each folder is walked in name order, files are filtered by extension, and
 * quickInfo supplies the profile and camera names that the rest works from. Folder order matters:
 * the first profile with a given name and camera key hides later ones, so list puts the caller's
 * folders ahead of the standard ones. A folder's user flag decides whether profiles of other
 * cameras are kept, and it also takes part in the final order.
 */
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "engine/decode/profiles/CameraName.hpp"
#include "engine/decode/profiles/CameraProfile.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// ASCII only and independent of the locale; bytes of multi-byte characters pass unchanged.
char foldCase(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The order a file browser shows names in: case-insensitive, runs of digits compared by value.
int compareNatural(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      // Leading zeros are skipped but one digit stays, so 000 compares as 0, and 007 equals 7.
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      // Without leading zeros the longer run is the larger number: for v10 against v9, lengths 2
      // and 1 decide. No integer is parsed, so long runs cannot overflow.
      if (ie - is != je - js) return ie - is < je - js ? -1 : 1;
      for (; is < ie; ++is, ++js)
        if (a[is] != b[js]) return a[is] < b[js] ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    const unsigned char ca = static_cast<unsigned char>(foldCase(a[i]));
    const unsigned char cb = static_cast<unsigned char>(foldCase(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool hasProfileExtension(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), foldCase);
  return ext == ".dcp";
}

// Every file below `folder`, depth first, each folder's entries by name (hidden ones included);
// symbolic links to folders are not followed, so the walk always ends.
void collectFiles(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory order is unspecified. Sorting makes it repeatable which of two duplicates listIn
  // meets first.
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return x.path().filename() < y.path().filename(); });
  for (const auto& e : entries) {
    std::error_code sec;
    // is_directory follows links, hence the second test; a link to a folder is added to the output
    // like a file.
    if (e.is_directory(sec) && !e.is_symlink(sec)) collectFiles(e.path(), out);
    else out.push_back(e.path());
  }
}

std::string homeFolder() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

const std::vector<CameraProfile::Folder>& CameraProfile::defaultFolders() {
  // Built on first use, so a later change of HOME has no effect.
  static const std::vector<Folder> folders = {
      {(fs::path(homeFolder()) / "Library/Application Support/Adobe/CameraRaw/CameraProfiles").string(), true},
      {"/Library/Application Support/Adobe/CameraRaw/CameraProfiles", false},
  };
  return folders;
}

std::vector<CameraProfile::Entry> CameraProfile::list(const std::optional<std::string>& camera,
                                                      const std::vector<std::string>& folders) {
  std::vector<Folder> all;
  for (const std::string& f : folders) all.push_back({f, true});
  for (const Folder& f : defaultFolders()) all.push_back(f);
  return listIn(camera, all);
}

std::vector<CameraProfile::Entry> CameraProfile::listIn(const std::optional<std::string>& camera,
                                                        const std::vector<Folder>& folders) {
  const std::optional<std::string> wanted = camera ? std::optional(cameraNameKey(*camera)) : std::nullopt;
  std::vector<Entry> entries;
  std::unordered_set<std::string> seen;
  for (const Folder& folder : folders) {
    std::error_code ec;
    fs::path root = fs::absolute(fs::path(folder.path), ec);
    if (ec) continue;
    std::vector<fs::path> files;
    collectFiles(root.lexically_normal(), files);
    for (const fs::path& file : files) {
      if (!hasProfileExtension(file)) continue;
      const std::string path = file.string();
      const auto info = quickInfo(path);
      if (!info) continue;
      const std::string key = cameraNameKey(info->camera);
      const bool matches = wanted && key == *wanted;
      // This comes before the insertion below, so a skipped system profile does not hide a user
      // copy found later.
      if (wanted && !matches && !folder.user) continue;
      if (!seen.insert(info->name + "|" + key).second) continue;
      entries.push_back({path, info->name, info->camera, matches, folder.user});
    }
  }
  // Matching profiles come first, then user ones, then natural name order. Names that compare
  // equal, such as A1 and a01, keep the order in which they were found.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.matches != b.matches) return a.matches;
    if (a.user != b.user) return a.user;
    return compareNatural(a.name, b.name) < 0;
  });
  return entries;
}

}  // namespace kv
