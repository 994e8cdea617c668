/*
 * Splits camera names into words and joins the lower-cased words into a key for comparing names.
 */
#include "engine/decode/profiles/CameraName.hpp"

namespace kv {

std::vector<std::string> cameraNameWords(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : name) {
    if (c == ' ' || c == '_' || c == '-') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // word.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string cameraNameKey(std::string_view name) {
  std::string key;
  for (const std::string& w : cameraNameWords(name))
    for (const char c : w) key.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  return key;
}

}  // namespace kv
