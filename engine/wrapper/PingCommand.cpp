/*
 * Reports the engine version and the cache keys in use, the plain commit and the one with a
 * suffix, which load builds alike.
 */
#include "engine/protocol/EngineVersion.hpp"
#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/UpstreamCommit.hpp"

namespace kv {

PingResult Engine::ping() {
  const std::string commit = upstreamCommit();  // once per request: both texts agree
  PingResult r;
  r.version = engineVersion;
  r.morvetchCommit = commit;
  r.interactiveCache.formatVersion = 2;
  r.interactiveCache.engine = interactiveCacheEngineVersion;
  r.interactiveCache.morvetch = {commit, commit + "+camraw2"};
  return r;
}

}  // namespace kv
