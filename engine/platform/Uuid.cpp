/*
 * Formats a libuuid random UUID: 36 characters and a closing NUL.
 */
#include "engine/platform/Uuid.hpp"

#include <uuid/uuid.h>

namespace kv {

std::string newUUIDString() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_upper(u, text);
  return text;
}

}  // namespace kv
