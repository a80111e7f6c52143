// The result of every HTTP call of Net: status, body, lower-cased headers and the
// speed-watching download's telemetry. A plain value; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace bv {

struct NetResponse {
  int64_t status = 0;
  std::string data;  // the body's bytes
  std::map<std::string, std::string> headers;  // names in lower case
  std::optional<nlohmann::json> restarts;

  // data as UTF-8; empty when data is not valid UTF-8.
  std::string text() const;
  // status 200 to 299.
  bool ok() const { return status >= 200 && status <= 299; }
  // data read as outside JSON (readJsonText, so bounded in depth) when its top level is an
  // object or an array.
  std::optional<nlohmann::json> json() const;
};

// A response's header fields as a map with lower-cased names. Fields whose names differ only
// in case are one field: their values are joined with ", " in the order received.
std::map<std::string, std::string> responseHeaders(
    const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace bv
