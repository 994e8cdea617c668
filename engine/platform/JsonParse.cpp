// The request reader. Our own, rather than the library's, because a request line is one JSON value
// and nothing else: the library ends a document at a raw NUL byte (dropping what follows) and
// refuses the whole line over a number beyond the double range even under a key nobody reads.
// Here such a number becomes an infinity that only a reader of that key refuses, under the
// request's id. Iterative, so that deep nesting costs memory, not stack.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/platform/Json.hpp"

namespace kv::json {
namespace {

[[noreturn]] void invalid() { throw DecodeError("dataCorrupted", "", "The given data was not valid JSON."); }

// Far deeper than any request; keeps release() below within a small stack.
constexpr size_t kMaxDepth = 512;

class Parser {
 public:
  explicit Parser(std::string_view t) : s_(t.data()), end_(t.data() + t.size()) {}

  Value document() {
    Value root;
    try {
      fill(root);
    } catch (...) {
      release(root);  // under memory pressure the library's own teardown would need memory too
      throw;
    }
    return root;
  }

 private:
  void fill(Value& root) {
    // Frames of the containers being filled; an object frame also holds the key of the next value.
    struct Frame {
      Value* container;
      std::string key;
    };
    std::vector<Frame> stack;
    Value* slot = &root;  // where the next value goes
    for (;;) {
      skipSpace();
      if (p() >= end_) invalid();
      const char c = *s_;
      if (c == '{' || c == '[') {
        ++s_;
        *slot = c == '{' ? Value::object() : Value::array();
        if (stack.size() >= kMaxDepth) invalid();
        stack.push_back({slot, {}});
        skipSpace();
        if (p() < end_ && *s_ == (c == '{' ? '}' : ']')) {
          ++s_;
          stack.pop_back();
        } else {
          slot = nextSlot(stack.back());
          continue;
        }
      } else {
        *slot = scalar();
      }
      // A value is complete: close containers until one wants another element.
      for (;;) {
        if (stack.empty()) {
          skipSpace();
          if (p() != end_) invalid();
          return;
        }
        Frame& f = stack.back();
        skipSpace();
        if (p() >= end_) invalid();
        const char close = f.container->is_object() ? '}' : ']';
        if (*s_ == ',') {
          ++s_;
          slot = nextSlot(f);
          break;
        }
        if (*s_ != close) invalid();
        ++s_;
        stack.pop_back();
      }
    }
  }

  template <class Frame>
  Value* nextSlot(Frame& f) {
    if (f.container->is_array()) {
      f.container->push_back(Value());
      return &f.container->back();
    }
    skipSpace();
    if (p() >= end_ || *s_ != '"') invalid();
    f.key = string();
    skipSpace();
    if (p() >= end_ || *s_ != ':') invalid();
    ++s_;
    Value& v = (*f.container)[f.key];  // a repeated key keeps its last value
    v = Value();
    return &v;
  }

  const char* p() const { return s_; }

  void skipSpace() {
    while (s_ < end_ && (*s_ == ' ' || *s_ == '\t' || *s_ == '\n' || *s_ == '\r')) ++s_;
  }

  bool literal(const char* word) {
    const size_t n = std::strlen(word);
    if (size_t(end_ - s_) < n || std::memcmp(s_, word, n) != 0) return false;
    s_ += n;
    return true;
  }

  Value scalar() {
    switch (*s_) {
      case '"': return Value(string());
      case 't': if (literal("true")) return Value(true); break;
      case 'f': if (literal("false")) return Value(false); break;
      case 'n': if (literal("null")) return Value(nullptr); break;
      default: return number();
    }
    invalid();
  }

  Value number() {
    const char* start = s_;
    bool integral = true;
    if (s_ < end_ && *s_ == '-') ++s_;
    if (s_ >= end_) invalid();
    if (*s_ == '0') {
      ++s_;
    } else if (*s_ >= '1' && *s_ <= '9') {
      while (s_ < end_ && *s_ >= '0' && *s_ <= '9') ++s_;
    } else {
      invalid();
    }
    if (s_ < end_ && *s_ == '.') {
      integral = false;
      ++s_;
      if (s_ >= end_ || *s_ < '0' || *s_ > '9') invalid();
      while (s_ < end_ && *s_ >= '0' && *s_ <= '9') ++s_;
    }
    if (s_ < end_ && (*s_ == 'e' || *s_ == 'E')) {
      integral = false;
      ++s_;
      if (s_ < end_ && (*s_ == '+' || *s_ == '-')) ++s_;
      if (s_ >= end_ || *s_ < '0' || *s_ > '9') invalid();
      while (s_ < end_ && *s_ >= '0' && *s_ <= '9') ++s_;
    }
    const std::string text(start, s_);
    if (integral) {
      errno = 0;
      char* stop = nullptr;
      if (text[0] == '-') {
        const long long v = std::strtoll(text.c_str(), &stop, 10);
        if (errno == 0) return Value(int64_t(v));
      } else {
        const unsigned long long v = std::strtoull(text.c_str(), &stop, 10);
        if (errno == 0) return Value(uint64_t(v));
      }
    }
    // Beyond the double range strtod gives an infinity: kept, for the reader of the key to refuse.
    return Value(std::strtod(text.c_str(), nullptr));
  }

  unsigned hex4() {
    if (end_ - s_ < 4) invalid();
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *s_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
      else invalid();
    }
    return v;
  }

  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  // The line is valid UTF-8 already; only escapes and control characters are checked here.
  std::string string() {
    ++s_;  // the opening quote
    std::string out;
    for (;;) {
      const char* run = s_;
      while (s_ < end_ && *s_ != '"' && *s_ != '\\' && static_cast<unsigned char>(*s_) >= 0x20) ++s_;
      out.append(run, s_);
      if (s_ >= end_ || static_cast<unsigned char>(*s_) < 0x20) invalid();
      if (*s_ == '"') {
        ++s_;
        return out;
      }
      ++s_;  // the backslash
      if (s_ >= end_) invalid();
      const char e = *s_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) invalid();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - s_ < 2 || s_[0] != '\\' || s_[1] != 'u') invalid();
            s_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) invalid();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default: invalid();
      }
    }
  }

  const char* s_;
  const char* end_;
};

// Empties containers from the bottom up: the library's destructor then meets only empty ones,
// which it frees without the scratch stack it would allocate for a full one.
void releaseTree(Value& v, size_t depth) noexcept {
  if (!v.is_array() && !v.is_object()) return;
  if (depth > kMaxDepth) return;  // never reached by what parse() builds
  if (v.is_array()) {
    while (!v.empty()) {
      releaseTree(v.back(), depth + 1);
      v.erase(v.size() - 1);
    }
  } else {
    while (!v.empty()) {
      auto it = v.begin();
      releaseTree(it.value(), depth + 1);
      v.erase(it);
    }
  }
}

}  // namespace

Value parse(std::string_view text) { return Parser(text).document(); }

void release(Value& v) noexcept { releaseTree(v, 0); }

}  // namespace kv::json
