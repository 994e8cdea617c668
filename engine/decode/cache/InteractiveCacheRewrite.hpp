// The background rewrite of a cache file that lacks the source's EXIF orientation: the stored
// header with the orientation added and the stored compressed payload, on a detached thread of low
// priority that may outlive the request. It writes only while the file on disk is still the one
// that was read (checked under the process's cache write lock), so it never puts an older entry
// over a newer one written meanwhile; the rename keeps concurrent readers safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/decode/cache/InteractiveCacheFile.hpp"
#include "engine/decode/cache/InteractiveCacheMeta.hpp"

namespace kv::icache {

void startOrientationRewrite(InteractiveCacheMeta header, std::shared_ptr<const std::vector<uint8_t>> payload,
                             std::string path, FileIdentity seen);
void waitForRewrites();

}  // namespace kv::icache
