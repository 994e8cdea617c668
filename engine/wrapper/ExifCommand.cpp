#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/NotBuilt.hpp"

namespace kv {

ExifResult Engine::exif(const ExifParams& p) {
  commandNotBuilt("exif");
}

}  // namespace kv
