/*
 * Reads one line straight from the stream buffer, byte by byte, keeping at most `maxBytes` of it
 * and consuming an over-long line up to its line feed.
 */
#include "engine/wrapper/RequestLine.hpp"

namespace kv {

LineRead readRequestLine(std::istream& in, std::string& line, size_t maxBytes) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  if (!buf || !in.good()) return LineRead::end;
  bool any = false, tooLong = false, byLineFeed = false;
  // sbumpc() is an inline pointer step while the stream's buffer holds bytes.
  for (int c; (c = buf->sbumpc()) != std::char_traits<char>::eof();) {
    any = true;
    if (c == '\n') {
      byLineFeed = true;
      break;
    }
    if (tooLong) continue;
    if (line.size() >= maxBytes) {
      tooLong = true;
      // Swapping with a fresh string gives the memory back; clear() would keep the capacity.
      std::string().swap(line);
      continue;
    }
    line.push_back(char(c));
  }
  // Reading the buffer directly sets no stream state, so the end is recorded here for the next
  // call's good() check.
  if (!byLineFeed) in.setstate(std::ios::eofbit);
  if (!any) return LineRead::end;
  if (tooLong) return LineRead::tooLong;
  if (byLineFeed && !line.empty() && line.back() == '\r') line.pop_back();
  return LineRead::line;
}

}  // namespace kv
