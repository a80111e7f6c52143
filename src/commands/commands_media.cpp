/*
 * Registers the panel's media commands: an audio mixdown run as a cancellable panel job that
 * reports whole percentages, a probe of a file's facts, the resolution of a source or bookmark to
 * a path, and the vending of a readable file as a URL. Handlers that need the panel are bound to
 * it by lambdas at registration.
 */
#include "commands/commands_media.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bv_error.h"
#include "base/uuid.h"
#include "commands/command_panel.h"
#include "finalcut/files.h"
#include "media/audio_mixer.h"
#include "media/audio_piece.h"
#include "media/media_access.h"
#include "media/media_probe.h"
#include "panel/bridge.h"

namespace bv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoLength = "The project has no length.";
constexpr std::string_view kFileGone = "That file isn't there any more.";

// A new name for every mixdown, so a discarded or still uploading one is never overwritten.
fs::path mixdownFile() {
  // The name is the first eight characters of a fresh UUID, in the temporary folder.
  return Files::temp() / ("brelvo-audio-" + newUuid().substr(0, 8) + ".m4a");
}

json exportProgress(const std::string& id, int done, int total) {
  return {{"cmd", "export_audio"}, {"id", id}, {"done", done}, {"total", total}};
}

// Emits each whole percentage once. The mixer calls it from its one worker thread, so the last
// value needs no lock.
AudioMixer::Progress mixProgress(std::shared_ptr<CommandPanel> panel, std::string id) {
  auto last = std::make_shared<int>(-1);
  return [panel = std::move(panel), id = std::move(id), last](double fraction) {
    // Truncates: fractions 0.257 and 0.259 both give 25, so the second emits nothing, while 0.5
    // gives 50.
    const int pct = static_cast<int>(fraction * 100);
    if (pct == *last) return;
    *last = pct;
    panel->progress("progress", exportProgress(id, pct, 100));
  };
}

Task<std::optional<json>> mixJob(std::vector<AudioMixer::Piece> pieces, double duration,
                                 fs::path file, AudioMixer::Progress progress) {
  json result = co_await AudioMixer::mix(std::move(pieces), duration, std::move(file),
                                         std::move(progress));
  co_return result;
}

// A length too long to mix is the mixer's to refuse.
double projectLength(const Args& args) {
  std::optional<double> duration = args.doubleValue("duration");
  // The negated comparison also refuses NaN, which fails every comparison, along with zero and
  // negative lengths.
  if (!duration || !(*duration > 0)) {
    throw BVError(code::kBadArgs, std::string(kNoLength));
  }
  return *duration;
}

Task<json> mixAudio(std::shared_ptr<CommandPanel> panel, Args args) {
  // With no panel present the command answers null without mixing or checking arguments.
  if (!panel->present()) co_return json();
  std::optional<std::string> jobId = args.string("jobId");
  // Bad pieces are reported before a bad length.
  std::vector<AudioMixer::Piece> pieces = AudioMixer::pieces(args.array("pieces"));
  double duration = projectLength(args);
  fs::path file = mixdownFile();
  // Without a jobId the progress events carry the id export-audio.
  std::string id = jobId.value_or("export-audio");
  // A first event of 0 of 0 goes out before the mixer's own percentages, which are out of 100.
  panel->progress("progress", exportProgress(id, 0, 0));
  AudioMixer::Progress progress = mixProgress(panel, id);
  Task<std::optional<json>> job =
      mixJob(std::move(pieces), duration, std::move(file), std::move(progress));
  // The job is keyed by the page's jobId, absent when not given; an empty result becomes null for
  // the page.
  std::optional<json> result = co_await panel->cancellable(std::move(jobId), std::move(job));
  co_return result.value_or(json());
}

Task<json> resolve(Args args) {
  std::optional<std::string> src = args.string("src");
  std::optional<fs::path> path = MediaAccess::resolve(src, args.string("bookmark"));
  // The error text comes from MediaAccess for the given src.
  if (!path) throw BVError(code::kNoMedia, MediaAccess::problem(src));
  co_return json{{"path", path->string()}};
}

Task<json> vend(std::shared_ptr<CommandPanel> panel, Args args) {
  std::optional<fs::path> file = args.requirePath("path");
  // A missing path and one this process cannot read get the same answer.
  if (!file || access(file->c_str(), R_OK) != 0) {
    throw BVError(code::kNoMedia, std::string(kFileGone));
  }
  co_return json{{"url", panel->vend(*file)}};
}

}  // namespace

Task<json> probeMedia(Args args) {
  fs::path file = args.require("path");
  json facts = co_await Media::probe(std::move(file));
  co_return facts;
}

void registerMediaCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel) {
  bridge.add("media:mixAudio", [panel](Args a) { return mixAudio(panel, std::move(a)); });
  bridge.add("media:probe", probeMedia);
  bridge.add("media:resolve", [](Args a) { return resolve(std::move(a)); });
  bridge.add("media:vend", [panel](Args a) { return vend(panel, std::move(a)); });
}

}  // namespace bv
