// Runs the SDK loader once in a fresh process: prints the result and the text, then, when asked, a
// second load's result and text. Usage: fuji_loader_probe <folder> [again]
#include <cstdio>
#include <cstring>

#include "tether/vendors/fuji/FujiSdk.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  char text[512];
  std::memset(text, 'x', sizeof text);
  int r = kvt::fuji::fsdk_load(argv[1], text, sizeof text);
  std::printf("%d\t%s\n", r, text);
  if (argc > 2) {
    std::memset(text, 'x', sizeof text);
    r = kvt::fuji::fsdk_load("/nonexistent", text, sizeof text);
    std::printf("%d\t%s\n", r, text);
  }
  return 0;
}
