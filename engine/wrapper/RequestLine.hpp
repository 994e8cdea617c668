// One request line from the input, bounded: a line longer than the bound is read away, not kept,
// so that no single line can cost the engine more than a fixed amount of memory to hold and parse
// (the parsed form of a line takes a couple of dozen times its size).
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace kv {

// Far above any request the front end sends (heal strokes and masks with many points stay below
// a few megabytes).
inline constexpr size_t kMaxRequestLineBytes = size_t(16) << 20;

enum class LineRead { line, tooLong, end };

// Up to the next line feed, which is dropped with a carriage return before it; a final line
// without a line feed is still a line. `end` only when nothing was left to read.
LineRead readRequestLine(std::istream& in, std::string& line, size_t maxBytes);

}  // namespace kv
