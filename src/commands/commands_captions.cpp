/*
 * Serves the caption commands: checking a rendered mixdown and giving the page its URL, sending
 * audio for transcription, cancelling that job, writing captions as an SRT file and deleting
 * temporary files. Transcription goes through runServiceUpload with form fields built from the
 * page's choices, and a job that uploads, repeats once on a 502 or 504, and turns the answer into
 * a transcript or an error. Upload progress reaches the page as "progress" events tagged with the
 * job id. Only paths madeByBrelvo accepts are served or removed.
 */
#include "commands/commands_captions.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bv_error.h"
#include "base/pending.h"
#include "commands/command_panel.h"
#include "commands/service_upload.h"
#include "finalcut/files.h"
#include "finalcut/new_file.h"
#include "panel/bridge.h"

namespace bv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoMixdown = "Brelvo can't find the mixed audio.";
constexpr std::string_view kNothingToTranscribe = "Brelvo can't find the audio to transcribe.";
constexpr std::string_view kBadSize = "Invalid audio file size";
constexpr std::string_view kTooLarge = "This project's audio is too large to upload.";
constexpr std::string_view kNoCaptions = "There are no captions to save.";
// The upload's own time limit.
constexpr ServiceEndpoint kTranscription = {"transcribe-v2", "file", kNothingToTranscribe, 1200};

Task<json> mp3(std::shared_ptr<CommandPanel> panel, Args args) {
  std::string file = args.require("file");
  // A path madeByBrelvo rejects is refused before anything about it is read, so vend() only serves
  // files that passed this check.
  if (!madeByBrelvo(file)) throw BVError(code::kBadArgs, std::string(kNoMixdown));
  std::error_code error;
  const uintmax_t bytes = fs::file_size(file, error);
  // A missing file, a read error and a file of 4 bytes or fewer all give the same size error; a
  // 5-byte file passes.
  if (error || bytes <= 4) throw BVError(code::kRenderFailed, std::string(kBadSize));
  // vend() answers an empty URL when the panel is gone; the file and its size are still returned.
  co_return json{{"file", file}, {"url", panel->vend(file)}, {"bytes", bytes}};
}

// The page's choices as the service's form fields, in the service's order.
FormFields transcriptionFields(const Args& args) {
  FormFields fields = {
      {"granularity", args.string("granularity").value_or("word")},
      {"languageHint", args.string("languageHint").value_or("auto")},
      {"source", args.string("source").value_or("finalcut-editable")},
      {"removeFillers", args.boolValue("removeFillers") ? "true" : "false"},
      {"client", args.string("client").value_or("finalcut")},
  };
  // Added only when asked, so otherwise the field is absent rather than "false".
  if (args.boolValue("hasTranscriptReview")) fields.emplace_back("hasTranscriptReview", "true");
  return fields;
}

// Every report with a known total is sent; a repeated upload starts again from 0.
Net::Progress uploadProgress(std::shared_ptr<CommandPanel> panel,
                             std::optional<std::string> jobId) {
  return [panel = std::move(panel), jobId = std::move(jobId)](int64_t sent, int64_t total) {
    // No report without a positive total, which also keeps the division below off zero.
    if (total < 1) return;
    // Truncated toward zero: 512 of 1024 bytes gives 50, and 1023 of 1024 gives 99.
    const auto pct = static_cast<int64_t>(static_cast<double>(sent) / total * 100);
    panel->progress("progress",
                    {{"stage", "upload"}, {"pct", pct}, {"jobId", jobId ? json(*jobId) : json()}});
  };
}

json transcript(const NetResponse& response) {
  // 401 and 413 get their own errors before the body is read; any other failure uses the service's
  // text when serviceText finds one, else the status fallback, such as "Transcription failed
  // (500).".
  if (response.status == 401) throw sessionExpired();
  if (response.status == 413) throw BVError(code::kHttp, std::string(kTooLarge));
  std::optional<json> body = response.json();
  // A successful status whose body is not a JSON object also falls through to the error below.
  if (response.ok() && body && body->is_object()) return *body;
  std::string fallback = "Transcription failed (" + std::to_string(response.status) + ").";
  throw BVError(code::kHttp, serviceText(body).value_or(fallback));
}

bool worthRepeating(const NetResponse& response) {
  return response.status == 502 || response.status == 504;
}

Task<std::optional<json>> transcriptionJob(std::shared_ptr<CommandPanel> panel,
                                           MixdownUpload upload) {
  Net::Progress progress = uploadProgress(panel, upload.group);
  NetResponse response = co_await send(upload, std::move(progress));
  // The gateway's own failures are often passing: one more try, and that answer counts.
  if (worthRepeating(response)) {
    Net::Progress again = uploadProgress(panel, upload.group);
    response = co_await send(upload, std::move(again));
  }
  co_return transcript(response);
}

Task<json> transcribe(std::shared_ptr<CommandPanel> panel, Args args) {
  // The fields are read before args is moved into runServiceUpload below.
  FormFields fields = transcriptionFields(args);
  UploadJob job = [panel](MixdownUpload upload) {
    return transcriptionJob(panel, std::move(upload));
  };
  return runServiceUpload(std::move(panel), std::move(args), kTranscription, std::move(fields),
                          std::move(job));
}

Task<json> cancel(std::shared_ptr<CommandPanel> panel, Args args) {
  co_return panel->cancel(args.string("jobId"));
}

std::vector<Files::Cue> cues(const json& captions) {
  std::vector<Files::Cue> cues;
  for (const json& element : captions) {
    // Elements that are not objects are skipped; a missing start, end or text becomes 0, 0 or an
    // empty text, so an element {} still makes a cue.
    if (!element.is_object()) continue;
    Args cue(element);
    cues.push_back({cue.doubleValue("start").value_or(0), cue.doubleValue("end").value_or(0),
                    cue.string("text").value_or("")});
  }
  return cues;
}

fs::path writeSrt(const std::vector<Files::Cue>& cues, const std::optional<std::string>& name) {
  // The page's name goes through safeName with "Brelvo captions" as its fallback, and the file is
  // written new in the kept folder.
  return Files::writeNew(Files::kept(), Files::safeName(name, "Brelvo captions"), "srt",
                         Files::srt(cues));
}

Task<json> saveSrt(Args args) {
  std::vector<Files::Cue> captions = cues(args.array("captions"));
  // Checked after skipping, so an array holding only non-objects counts as no captions.
  if (captions.empty()) throw BVError(code::kBadArgs, std::string(kNoCaptions));
  // The cues are moved into the closure, so the work run by onBackground reads only what the
  // closure owns.
  auto write = [captions = std::move(captions), name = args.string("name")] {
    return writeSrt(captions, name);
  };
  fs::path file = co_await onBackground(std::move(write));
  co_return json{{"file", file.string()}};
}

// Only what lies inside the temporary folder goes; whatever else the page names stays.
Task<json> discard(Args args) {
  int64_t removed = 0;
  for (const json& element : args.array("files")) {
    if (!element.is_string()) continue;
    std::string path = element.get<std::string>();
    if (!madeByBrelvo(path)) continue;
    std::error_code ignored;
    // Counts only removals that deleted something without error; a missing path or a failed
    // removal leaves the count unchanged and the remaining elements are still tried.
    if (fs::remove_all(path, ignored) > 0 && !ignored) ++removed;
  }
  co_return removed;
}

}  // namespace

void registerCaptionCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel) {
  bridge.add("captions:mp3", [panel](Args a) { return mp3(panel, std::move(a)); });
  bridge.add("captions:transcribe", [panel](Args a) { return transcribe(panel, std::move(a)); });
  bridge.add("captions:cancel", [panel](Args a) { return cancel(panel, std::move(a)); });
  // Saving and discarding take no panel, so they work after the controller is gone.
  bridge.add("captions:saveSrt", [](Args a) { return saveSrt(std::move(a)); });
  bridge.add("captions:discard", [](Args a) { return discard(std::move(a)); });
}

}  // namespace bv
