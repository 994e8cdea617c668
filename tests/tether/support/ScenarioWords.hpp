// How the fake SDKs read their scenario texts: line by line, in words.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// Splits a line into words; "..." keeps spaces and may be empty; '#' outside quotes ends the line.
inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      const size_t end = line.find('"', i + 1);
      out.push_back(line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1));
      i = end == std::string::npos ? line.size() : end + 1;
    } else {
      size_t end = i;
      while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
      out.push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

// Hands `statement` the words of every line that has any, up to the first line it refuses; that
// line's number (from 1) and text, or nothing when it took them all.
template <class Statement>
std::optional<std::pair<int, std::string>> firstRefusedLine(const std::string& text, Statement&& statement) {
  std::stringstream ss(text);
  std::string line;
  int number = 0;
  while (std::getline(ss, line)) {
    ++number;
    const std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    if (!statement(w)) return std::make_pair(number, line);
  }
  return std::nullopt;
}

}  // namespace kvtest
