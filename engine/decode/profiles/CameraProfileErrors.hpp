// The texts camera-profile failures carry to the reply (raised as EngineError).
#pragma once

#include "engine/protocol/EngineError.hpp"

namespace kv {

inline constexpr const char* kDcpUnreadable = "DCP 讀不到：";
inline constexpr const char* kDcpNotAProfile = "不是 DCP：";
inline constexpr const char* kDcpDamaged = "DCP 損毀：";
inline constexpr const char* kDcpNoColorMatrix = "DCP 沒有 ColorMatrix1（只支援三色相機）：";
inline constexpr const char* kDcpApplyFailed = "DCP 色彩檔套不上";

}  // namespace kv
