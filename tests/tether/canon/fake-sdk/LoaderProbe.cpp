// Loads the SDK from a folder in a fresh process (the loader is process-wide and loads only once)
// and prints what the tether would see: "load", "message", then the results of a few forwarders.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tether/vendors/canon/CanonSdk.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const size_t errsize = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512;
  std::vector<char> err(errsize + 1, 'x');
  const int load = csdk_load(argv[1], errsize ? err.data() : nullptr, errsize);
  const std::string message = errsize ? err.data() : "";
  std::printf("load=%d\nmessage=%s\n", load, message.c_str());
  std::printf("init=%u\n", csdk_init());
  csdk_ref list = nullptr;
  std::printf("list=%u\n", csdk_camera_list(&list));
  std::printf("open=%u\n", csdk_open(nullptr));
  char again[64];
  std::printf("reload=%d message=%s\n", csdk_load(argv[1], again, sizeof again), again);
  csdk_release(list);
  return 0;
}
