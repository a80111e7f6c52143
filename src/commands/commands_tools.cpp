/*
 * Registers two panel commands. One uploads a mixdown to the silence-detection endpoint through
 * the shared service upload and turns the service's answer into a cut plan; the other cancels a
 * panel job by the page's "jobId". detectSilence builds the form fields and hands them to
 * runServiceUpload, which checks the file and token and runs detectionJob as a cancellable job
 * under that jobId. detectionJob sends the upload, and cutPlan maps the response or throws.
 */
#include "commands/commands_tools.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/bv_error.h"
#include "commands/command_panel.h"
#include "commands/service_upload.h"
#include "panel/bridge.h"

namespace bv {

namespace {

constexpr std::string_view kNotOurs = "That audio file is not one Brelvo made.";
// Detection answers in minutes even for long projects; the transcription's limit would be loose.
constexpr ServiceEndpoint kDetection = {"detect-silence", "audio", kNotOurs, 900};

// Every field is sent, empty when the page chose nothing; the shortest cut is fixed.
FormFields detectionFields(const Args& args) {
  return {
      {"fps", args.string("fps").value_or("25")},
      {"sensitivity", args.string("sensitivity").value_or("")},
      {"minSilenceDuration", args.string("minSilenceDuration").value_or("")},
      {"padding", args.string("padding").value_or("")},
      {"minSpeechFrames", args.string("minSpeechFrames").value_or("")},
      {"minCutDuration", "0.1"},
  };
}

json cutPlan(const NetResponse& response) {
  // A 401 becomes the sign-in error before the body is read, so an expired token reports AUTH
  // rather than an HTTP failure.
  if (response.status == 401) throw sessionExpired();
  std::optional<json> body = response.json();
  if (response.ok() && body && body->is_object()) {
    auto plan = body->find("cutPlan");
    if (plan != body->end() && plan->is_array()) {
      auto summary = body->find("summary");
      // Only cutPlan and summary are passed on, and a missing summary becomes an empty object:
      // {"cutPlan":[…]} answers {"cutPlan":[…],"summary":{}}.
      return {{"cutPlan", *plan}, {"summary", summary != body->end() ? *summary : json::object()}};
    }
  }
  // Any other outcome throws HTTP, including a 2xx whose cutPlan is absent or not an array. The
  // text is the service's own when it has one, else e.g. "Server error 500".
  std::string fallback = "Server error " + std::to_string(response.status);
  throw BVError(code::kHttp, serviceText(body).value_or(fallback));
}

Task<std::optional<json>> detectionJob(MixdownUpload upload) {
  NetResponse response = co_await send(std::move(upload));
  co_return cutPlan(response);
}

Task<json> detectSilence(std::shared_ptr<CommandPanel> panel, Args args) {
  FormFields fields = detectionFields(args);
  return runServiceUpload(std::move(panel), std::move(args), kDetection, std::move(fields),
                          detectionJob);
}

Task<json> cancel(std::shared_ptr<CommandPanel> panel, Args args) {
  co_return panel->cancel(args.string("jobId"));
}

}  // namespace

void registerToolCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel) {
  bridge.add("tools:detectSilence",
             [panel](Args a) { return detectSilence(panel, std::move(a)); });
  bridge.add("tools:cancel", [panel](Args a) { return cancel(panel, std::move(a)); });
}

}  // namespace bv
