#include "engine/decode/cache/InteractiveCacheRewrite.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/decode/cache/InteractiveCache.hpp"

namespace kv::icache {
namespace {

struct Pending {
  std::mutex m;
  std::condition_variable done;
  long count = 0;
};

Pending& pending() {
  static Pending* p = new Pending;  // never destroyed: rewrites may run past the end of main
  return *p;
}

void finished() {
  Pending& p = pending();
  std::lock_guard lock(p.m);
  if (--p.count == 0) p.done.notify_all();
}

void rewrite(const InteractiveCacheMeta& header, const std::vector<uint8_t>& payload, const std::string& path,
             const FileIdentity& seen) {
  // Utility priority: behind the request thread and the renderers.
  ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 10);
  std::lock_guard lock(writeMutex());
  const std::optional<FileIdentity> now = identityOf(path);
  if (!now || !(*now == seen)) return;  // replaced or removed since it was read
  InteractiveCache::writeFile(header, payload.data(), payload.size(), path);
}

}  // namespace

void startOrientationRewrite(InteractiveCacheMeta header, std::shared_ptr<const std::vector<uint8_t>> payload,
                             std::string path, FileIdentity seen) {
  Pending& p = pending();
  {
    std::lock_guard lock(p.m);
    ++p.count;
  }
  try {
    std::thread([header = std::move(header), payload = std::move(payload), path = std::move(path), seen] {
      try {
        rewrite(header, *payload, path, seen);
      } catch (...) {  // a failed rewrite only costs the next load another try
      }
      finished();
    }).detach();
  } catch (const std::system_error&) {
    finished();
  }
}

void waitForRewrites() {
  Pending& p = pending();
  std::unique_lock lock(p.m);
  p.done.wait(lock, [&] { return p.count == 0; });
}

}  // namespace kv::icache
