#include "base/json_text.h"

#include <cmath>

namespace bv {
namespace {

bool allFinite(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (!allFinite(item)) return false;
    }
  }
  return true;
}

std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string jsonText(const nlohmann::json& value) {
  if (value.is_string()) return compact(value);
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_structured() || value.is_number()) return allFinite(value) ? compact(value) : "null";
  return "null";
}

}  // namespace bv
