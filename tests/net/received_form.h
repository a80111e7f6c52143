// A recorded multipart/form-data request read back as a server's form reader reads it
// (libsoup's), so tests see the parts a real peer finds rather than the bytes Net wrote.
// Any thread.
#pragma once

#include <libsoup/soup.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback_server/loopback_server.h"

namespace bv::test {

struct ReceivedPart {
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> disposition;  // the Content-Disposition parameters
  std::string body;
};

namespace received_form_detail {

inline void keepHeader(const char* name, const char* value, gpointer fields) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(fields)->emplace_back(name, value);
}

inline std::map<std::string, std::string> dispositionOf(SoupMessageHeaders* headers) {
  std::map<std::string, std::string> parameters;
  char* disposition = nullptr;
  GHashTable* table = nullptr;
  if (!soup_message_headers_get_content_disposition(headers, &disposition, &table)) {
    return parameters;
  }
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    parameters[static_cast<const char*>(key)] = value ? static_cast<const char*>(value) : "";
  }
  g_hash_table_destroy(table);
  g_free(disposition);
  return parameters;
}

}  // namespace received_form_detail

// The parts of request's body; nothing when it is no readable multipart body.
inline std::optional<std::vector<ReceivedPart>> receivedForm(const RecordedRequest& request) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
  soup_message_headers_append(headers, "Content-Type",
                              request.header("Content-Type").value_or("").c_str());
  GBytes* body = g_bytes_new(request.body.data(), request.body.size());
  SoupMultipart* multipart = soup_multipart_new_from_message(headers, body);
  g_bytes_unref(body);
  soup_message_headers_unref(headers);
  if (!multipart) return std::nullopt;
  std::vector<ReceivedPart> parts;
  for (int i = 0; i < soup_multipart_get_length(multipart); ++i) {
    SoupMessageHeaders* partHeaders = nullptr;
    GBytes* partBody = nullptr;
    soup_multipart_get_part(multipart, i, &partHeaders, &partBody);
    ReceivedPart part;
    soup_message_headers_foreach(partHeaders, received_form_detail::keepHeader, &part.headers);
    part.disposition = received_form_detail::dispositionOf(partHeaders);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(partBody, &size));
    part.body.assign(data ? data : "", size);
    parts.push_back(std::move(part));
  }
  soup_multipart_free(multipart);
  return parts;
}

}  // namespace bv::test
