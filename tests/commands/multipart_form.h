// Reads a recorded multipart/form-data request back into its parts with libsoup's own parser,
// as the service would. Any thread.
#pragma once

#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server/loopback_server.h"

namespace bv::test {

// One part as the parser saw it. name stays empty when the part has no Content-Disposition name
// parameter, fileName and contentType stay absent when the part lacks them, and body holds the
// part's raw bytes.
struct FormPart {
  std::string name;
  std::optional<std::string> fileName;
  std::optional<std::string> contentType;
  std::string body;
};

// The parts in order; empty when the body is not multipart form data.
inline std::vector<FormPart> formParts(const RecordedRequest& request) {
  std::vector<FormPart> parts;
  // The parser reads the boundary from these headers, so only the request's Content-Type is copied
  // over. A missing header becomes an empty value, which the parser rejects, and the result is
  // then empty.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
  soup_message_headers_append(headers, "Content-Type",
                              request.header("Content-Type").value_or("").c_str());
  GBytes* body = g_bytes_new(request.body.data(), request.body.size());
  // The parser returns null when the type is not multipart or the body does not split at its
  // boundary, and nothing is pushed.
  if (SoupMultipart* multipart = soup_multipart_new_from_message(headers, body)) {
    for (int i = 0; i < soup_multipart_get_length(multipart); ++i) {
      SoupMessageHeaders* partHeaders = nullptr;
      GBytes* partBody = nullptr;
      // A part the parser cannot hand back is skipped, so the result can hold fewer parts than the
      // length.
      if (!soup_multipart_get_part(multipart, i, &partHeaders, &partBody)) continue;
      FormPart part;
      char* disposition = nullptr;
      GHashTable* params = nullptr;
      // The disposition string and parameter table belong to the caller only when this call
      // succeeds, which is why both are freed inside the branch.
      if (soup_message_headers_get_content_disposition(partHeaders, &disposition, &params)) {
        if (auto* name = static_cast<const char*>(g_hash_table_lookup(params, "name"))) {
          part.name = name;
        }
        if (auto* file = static_cast<const char*>(g_hash_table_lookup(params, "filename"))) {
          part.fileName = file;
        }
        g_free(disposition);
        g_hash_table_destroy(params);
      }
      if (const char* type = soup_message_headers_get_one(partHeaders, "Content-Type")) {
        part.contentType = type;
      }
      gsize size = 0;
      auto* data = static_cast<const char*>(g_bytes_get_data(partBody, &size));
      // An empty part can give null data with size 0, so an empty literal stands in to keep assign
      // well-defined.
      part.body.assign(data ? data : "", size);
      parts.push_back(std::move(part));
    }
    soup_multipart_free(multipart);
  }
  // The request-level headers and body are released only after the multipart that was parsed from
  // them has been freed.
  g_bytes_unref(body);
  soup_message_headers_unref(headers);
  return parts;
}

// The plain fields, in order: the parts without a file name.
inline std::vector<std::pair<std::string, std::string>> formFields(const RecordedRequest& request) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto& part : formParts(request)) {
    // Parts keep their order, and duplicate names stay as separate pairs. A part with a file name
    // is left out even when its name matches a field.
    if (!part.fileName) fields.emplace_back(part.name, part.body);
  }
  return fields;
}

}  // namespace bv::test
