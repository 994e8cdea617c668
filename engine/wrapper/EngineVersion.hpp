// Version texts fixed at build time.
#pragma once

namespace kv {

inline constexpr const char* engineVersion = "0.2.0";                  // "ping"
inline constexpr const char* interactiveCacheEngineVersion = "0.1.0";  // preview-cache files

}  // namespace kv
