/*
 * Checks and sends a mixdown to one service endpoint. runServiceUpload answers null when the panel
 * is gone. Otherwise checkedUpload tests the named file with madeByBrelvo and requires a token,
 * then builds the request with mixdownUpload. The endpoint's timeout and the page's jobId are set
 * on that request, and the job runs inside the panel's cancellable wrapper, keyed by the jobId.
 * serviceText pulls the service's explanation from a body for the jobs to throw.
 */
#include "commands/service_upload.h"

#include <filesystem>
#include <system_error>

#include "commands/command_panel.h"
#include "finalcut/files.h"

namespace bv {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> temporaryFolder() {
  try {
    return Files::temp();
  } catch (const fs::filesystem_error&) {
    return std::nullopt;  // a refused temporary directory holds nothing of ours
  }
}

std::string appendedPath(std::string base, std::string_view component) {
  // A slash is added only when base lacks one, so "base" and "base/" both give
  // "base/detect-silence".
  if (!base.ends_with('/')) base += '/';
  return base.append(component);
}

std::optional<std::string> stringAt(const json& object, const char* key) {
  auto found = object.find(key);
  // An absent key and a non-string value both read as nothing, so a numeric "error" falls through
  // to "message".
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Refuses before anything is sent: no file, a file the system did not make, then no token.
MixdownUpload checkedUpload(const CommandPanel& panel, const Args& args,
                            const ServiceEndpoint& endpoint, FormFields fields) {
  std::string file = args.require(endpoint.fileKey);
  if (!madeByBrelvo(file)) throw BVError(code::kBadArgs, std::string(endpoint.notOurs));
  // An absent token and an empty one are treated alike, as an expired session.
  std::string token = args.string("token").value_or("");
  if (token.empty()) throw sessionExpired();
  MixdownUpload upload = mixdownUpload(panel.api(), endpoint.path, std::move(fields), file, token);
  // The endpoint's timeout replaces MixdownUpload's default of 1200.
  upload.timeout = endpoint.timeout;
  upload.group = args.string("jobId");
  return upload;
}

}  // namespace

bool madeByBrelvo(std::string_view path) {
  // The system reads a path only up to a NUL, so the name before one, not the one that was
  // tested, would be uploaded or removed.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::optional<fs::path> temp = temporaryFolder();
  if (!temp) return false;
  std::error_code error;
  // A relative path is made absolute against the working directory. An error there, a file outside
  // the temporary folder, or a file that does not exist all answer false.
  fs::path file = fs::absolute(fs::path(path), error);
  if (error || !Files::inside(*temp, file)) return false;
  return fs::exists(file, error);
}

BVError sessionExpired() {
  return BVError(code::kAuth, "Your session has expired. Please log in again.");
}

MixdownUpload mixdownUpload(const std::string& base, std::string_view endpoint, FormFields fields,
                            const std::string& file, const std::string& token) {
  MixdownUpload upload;
  upload.url = appendedPath(base, endpoint);
  upload.form.fields = std::move(fields);
  // Whatever the endpoint, the file goes under the field "audio" as audio/mp4, named by its own
  // base name.
  upload.form.fileField = "audio";
  upload.form.file = file;
  upload.form.fileName = fs::path(file).filename().string();
  upload.form.mime = "audio/mp4";
  upload.headers["Authorization"] = "Bearer " + token;
  return upload;
}

Task<NetResponse> send(MixdownUpload upload, Net::Progress progress) {
  return Net::shared().upload(std::move(upload.url), std::move(upload.form),
                              std::move(upload.headers), upload.timeout, std::move(upload.group),
                              std::move(progress));
}

std::optional<std::string> serviceText(const std::optional<json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  // When both are strings, "error" wins over "message".
  if (auto error = stringAt(*body, "error")) return error;
  return stringAt(*body, "message");
}

Task<json> runServiceUpload(std::shared_ptr<CommandPanel> panel, Args args,
                            ServiceEndpoint endpoint, FormFields fields, UploadJob job) {
  if (!panel->present()) co_return json();
  MixdownUpload upload = checkedUpload(*panel, args, endpoint, std::move(fields));
  // The jobId is copied before the upload is moved into the job, so cancellable can still key the
  // job by it.
  std::optional<std::string> jobId = upload.group;
  Task<std::optional<json>> body = job(std::move(upload));
  std::optional<json> result = co_await panel->cancellable(std::move(jobId), std::move(body));
  // An empty result answers null, the same as a missing panel.
  co_return result.value_or(json());
}

}  // namespace bv
