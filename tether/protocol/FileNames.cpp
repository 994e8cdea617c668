/*
 * Turns names from outside into paths that stay inside one folder, and reads hexadecimal codes.
 * Both path functions clean the name with safeFileName() and then try candidates until one is
 * free: uniqueDestination() counts up a number after the name, spoolPathFor() the time in front of
 * it.
 */
#include "tether/protocol/FileNames.hpp"

#include <system_error>

namespace kvt {

namespace fs = std::filesystem;

std::string safeFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '/' || c == '\0') c = '_';
  if (out.empty() || out == "." || out == "..") return "unnamed";
  return out;
}

namespace {

bool entryExists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

fs::path uniqueDestination(const fs::path& dir, std::string_view rawName) {
  const std::string name = safeFileName(rawName);
  fs::path candidate = dir / name;
  if (!entryExists(candidate)) return candidate;
  // The last dot splits the name: "a.tar.gz" becomes "a.tar_2.gz". A name ending in a dot loses
  // it, so "a." becomes "a_2".
  const size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  for (uint64_t n = 2;; ++n) {
    const std::string numbered = base + "_" + std::to_string(n);
    candidate = dir / (ext.empty() ? numbered : numbered + "." + ext);
    if (!entryExists(candidate)) return candidate;
  }
}

std::optional<uint16_t> parseHexCode(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  // The sign comes after the prefix: "0x+1F" is 31, while "+0x1F" is refused at the x.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + d;
    // Checked at each digit, so value stays at or below 0xFFFFF and cannot wrap however long the
    // text is; "10000" fails here at its last digit.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::filesystem::path spoolPathFor(const std::filesystem::path& spool, std::string_view name, int64_t ms) {
  const std::string safe = safeFileName(name);
  for (;; ++ms) {
    std::filesystem::path candidate = spool / (std::to_string(ms) + "-" + safe);
    std::error_code ec;
    const std::filesystem::file_type type = std::filesystem::symlink_status(candidate, ec).type();
    // A name that cannot even be looked up (too long, a folder we may not search) is taken as it is:
    // its write then fails with the reason, where stepping on would never end.
    if (type == std::filesystem::file_type::not_found || ec) return candidate;
  }
}

}  // namespace kvt
