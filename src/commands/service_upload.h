// What the caption and tool commands share: the test that a page-supplied path names a file the
// system made, and the upload of a mixdown to one of the service's endpoints with the editor's
// sign-in token, run as a job of the panel. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/args.h"
#include "base/bv_error.h"
#include "base/task.h"
#include "net/net.h"

namespace bv {

class CommandPanel;

// Whether path, dot segments resolved, lies inside the temporary folder and a file is there.
// Never, when the system's temporary directory is refused or the path holds a NUL.
bool madeByBrelvo(std::string_view path);

// "AUTH": a missing, empty or refused sign-in token.
BVError sessionExpired();

// One POST of a mixdown as multipart form data: the form fields in order, then the file.
struct MixdownUpload {
  std::string url;
  Net::Form form;
  Net::Headers headers;
  double timeout = 1200;
  std::optional<std::string> group;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// base: the service's address; endpoint: the path component appended to it.
MixdownUpload mixdownUpload(const std::string& base, std::string_view endpoint, FormFields fields,
                            const std::string& file, const std::string& token);

Task<NetResponse> send(MixdownUpload upload, Net::Progress progress = {});

// The service's own explanation in an answer's body: its "error" text, else its "message" text.
std::optional<std::string> serviceText(const std::optional<json>& body);

// One of the service's endpoints, and how its command names and refuses the mixdown.
struct ServiceEndpoint {
  std::string_view path;     // appended to the service's address
  std::string_view fileKey;  // the argument that names the mixdown
  std::string_view notOurs;  // the "BAD_ARGS" text for a file the system did not make
  double timeout;
};

// Sends the upload and maps the service's answer.
using UploadJob = std::function<Task<std::optional<json>>(MixdownUpload)>;

// A service command from its arguments to its answer: null when the panel is gone; else the
// mixdown named by the endpoint's argument must be there and be one the system made, and the
// page must give a token, in this order, before job runs on the upload under the page's "jobId".
Task<json> runServiceUpload(std::shared_ptr<CommandPanel> panel, Args args,
                            ServiceEndpoint endpoint, FormFields fields, UploadJob job);

}  // namespace bv
