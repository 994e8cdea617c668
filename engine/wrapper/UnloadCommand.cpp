#include "engine/protocol/EngineError.hpp"
#include "engine/wrapper/Engine.hpp"

namespace kv {

Empty Engine::unload(const HandleParams& p) {
  const auto it = handles.find(p.handle);
  if (it == handles.end()) throw EngineError("unknown handle " + std::to_string(p.handle));
  handles.erase(it);  // the record's temporary DNG goes with it
  retoucher.invalidate(p.handle);
  denoiser.forget(p.handle);
  return {};
}

}  // namespace kv
