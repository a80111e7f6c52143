#include "net/net_response.h"

#include "base/ascii.h"
#include "base/json_text.h"

namespace bv {
namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF); NUL is a valid
// character, unlike in GLib's validator.
bool isUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char lead = *p++;
    if (lead < 0x80) continue;
    int extra = 0;
    unsigned min = 0;
    unsigned code = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = lead & 0x07;
    } else {
      return false;
    }
    if (end - p < extra) return false;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      code = (code << 6) | (*p & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace

std::string NetResponse::text() const { return isUtf8(data) ? data : std::string(); }

std::optional<nlohmann::json> NetResponse::json() const {
  auto parsed = readJsonText(data);
  if (!parsed || !parsed->is_structured()) return std::nullopt;
  return parsed;
}

std::map<std::string, std::string> responseHeaders(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  std::map<std::string, std::string> result;
  for (const auto& [name, value] : fields) {
    std::string lower = asciiLowerCased(name);
    // A field sent more than once is one field whose values are joined, as HTTP defines it.
    auto [field, added] = result.try_emplace(std::move(lower), value);
    if (!added) field->second += ", " + value;
  }
  return result;
}

}  // namespace bv
