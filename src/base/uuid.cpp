#include "base/uuid.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "base/glib_ptr.h"

namespace bv {

std::string newLowerUuid() {
  // GLib draws version-4 UUIDs from its cryptographically seeded generator.
  GCharPtr text(g_uuid_string_random());
  std::string uuid(text.get());
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return uuid;
}

std::string newUuid() {
  std::string uuid = newLowerUuid();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return uuid;
}

}  // namespace bv
