#include "commands/commands_eyecontact.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/bv_error.h"
#include "base/system_log.h"
#include "commands/command_panel.h"
#include "commands/commands_eyecontact_progress.h"
#include "commands/commands_media.h"
#include "commands/service_upload.h"
#include "finalcut/files.h"
#include "media/clip_render.h"
#include "media/media_file.h"
#include "media/render_errors.h"
#include "media/render_plan.h"
#include "media/still_frame.h"
#include "net/net.h"
#include "panel/bridge.h"

namespace bv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSourceMissing = "Source file not found on disk.";
constexpr std::string_view kNoUploadAddress = "The upload address is missing.";
constexpr std::string_view kNoDownloadAddress = "The download address is missing.";
constexpr std::string_view kNoRender = "render produced no file";
constexpr std::string_view kNotKept = "Downloaded file is missing after write";
constexpr std::string_view kEvent = "eyecontact";
// Enough of a refusal's body to tell the service's reason, short enough for one log line.
constexpr size_t kLoggedCharacters = 400;

// Milliseconds since 1970, so a repeated render or download gets a name of its own.
std::string timeStamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

json opValue(const std::optional<std::string>& op) { return op ? json(*op) : json(); }

json progressEvent(const std::optional<std::string>& op, std::string_view kind, int64_t pct) {
  return {{"op", opValue(op)}, {"kind", kind}, {"pct", pct}};
}

BVError sourceMissing() { return BVError(code::kSourceMissing, std::string(kSourceMissing)); }

// The page's file when the media steps can read it; a name holding a NUL names none, and a pipe
// or a device is no more a clip than a missing file.
fs::path readableSource(const Args& args, std::string_view key) {
  std::optional<fs::path> file = args.requirePath(key);
  if (!file || !Media::readableFile(*file)) throw sourceMissing();
  return *file;
}

// Exactly the two web schemes, as written: a scheme that merely starts with "http" is another.
// The parser and the transfer would both read the text only up to a NUL, so one holding a NUL
// is no address.
bool webAddress(const std::string& url) {
  if (url.find('\0') != std::string::npos) return false;
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
  std::string_view scheme = std::string_view(url).substr(0, url.find(':'));
  return scheme == "http" || scheme == "https";
}

std::string requireWebAddress(const Args& args, std::string_view missing) {
  std::optional<std::string> url = args.string("url");
  if (!url || !webAddress(*url)) throw BVError(code::kBadArgs, std::string(missing));
  return *url;
}

// The size the file system gives; none when it gives none.
std::optional<int64_t> sizeOf(const fs::path& file) {
  std::error_code error;
  uintmax_t size = fs::file_size(file, error);
  if (error) return std::nullopt;
  return static_cast<int64_t>(size);
}

// The first `count` characters of UTF-8 text.
std::string firstCharacters(const std::string& text, size_t count) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts && characters++ == count) return text.substr(0, i);
  }
  return text;
}

// ---- stills and facts ----

Task<json> frame(Args args) {
  fs::path file = readableSource(args, "path");
  double at = args.doubleValue("at").value_or(0.1);
  int64_t size = args.intValue("size").value_or(240);
  std::string dataUrl = co_await Media::frame(std::move(file), at, size);
  co_return json{{"dataUrl", std::move(dataUrl)}};
}

// The item itself, a link not followed, as the file manager describes it.
Task<json> statItem(Args args) {
  std::optional<fs::path> path = args.requirePath("path");
  struct stat facts {};
  if (!path || lstat(path->c_str(), &facts) != 0) co_return json{{"exists", false}, {"size", 0}};
  co_return json{{"exists", true}, {"size", static_cast<int64_t>(facts.st_size)}};
}

// ---- render ----

struct Render {
  fs::path source;
  double start = 0;
  double end = 0;
  fs::path output;
  int64_t width = 0;
  int64_t height = 0;
  int64_t maxBytes = 0;
  std::optional<std::string> op;
};

// Only the last extension goes: "clip.final.mov" renders to "clip.final_bvtrim_….mp4".
fs::path renderOutput(const fs::path& source) {
  return Files::temp() /
         Files::fittedName("", source.stem().string(), "_bvtrim_" + timeStamp() + ".mp4");
}

// Every frame is reported; a repeated render counts from 0 again.
Media::Progress renderProgress(std::shared_ptr<CommandPanel> panel, std::optional<std::string> op) {
  return [panel = std::move(panel), op = std::move(op)](double fraction) {
    panel->progress(std::string(kEvent),
                    progressEvent(op, "render", static_cast<int64_t>(fraction * 100)));
  };
}

Task<void> renderOnce(std::shared_ptr<CommandPanel> panel, Render render, Media::Plan plan) {
  Media::Progress progress = renderProgress(std::move(panel), render.op);
  co_await Media::render(render.source, render.start, render.end, render.output, plan,
                         std::move(progress));
}

// An encoder may overshoot a UHD plan's rate; the page's budget then gets one more try at HD.
bool overBudget(const Media::Plan& plan, int64_t maxBytes, int64_t size) {
  return plan.uhd && maxBytes > 0 && maxBytes < size;
}

Task<std::optional<json>> renderJob(std::shared_ptr<CommandPanel> panel, Render render) {
  const double seconds = render.end - render.start;
  Media::Plan plan = Media::plan(render.width, render.height, seconds, render.maxBytes);
  co_await renderOnce(panel, render, plan);
  int64_t size = sizeOf(render.output).value_or(0);
  if (overBudget(plan, render.maxBytes, size)) {
    plan = Media::plan(0, 0, seconds, render.maxBytes);
    co_await renderOnce(panel, render, plan);
    size = sizeOf(render.output).value_or(0);
  }
  if (size < 1) throw BVError(code::kRenderFailed, std::string(kNoRender));
  co_return json{{"file", render.output.string()}, {"size", size}, {"uhd", plan.uhd}};
}

Render renderOf(const Args& args) {
  Render render;
  render.source = readableSource(args, "path");
  render.start = args.doubleValue("start").value_or(0);
  std::optional<double> end = args.doubleValue("end");
  if (!end || !(*end > render.start)) throw Media::emptyRange();
  render.end = *end;
  render.maxBytes = args.intValue("maxBytes").value_or(0);
  render.width = args.intValue("width").value_or(0);
  render.height = args.intValue("height").value_or(0);
  render.op = args.string("op");
  render.output = renderOutput(render.source);
  return render;
}

Task<json> startRender(std::shared_ptr<CommandPanel> panel, Args args) {
  if (!panel->present()) co_return json();
  Render render = renderOf(args);
  std::optional<std::string> op = render.op;
  Task<std::optional<json>> job = renderJob(panel, std::move(render));
  std::optional<json> result = co_await panel->cancellable(std::move(op), std::move(job));
  co_return result.value_or(json());
}

// ---- upload ----

struct Upload {
  std::string url;
  fs::path file;
  Net::Headers headers;
  std::optional<std::string> op;
};

// The page's string headers; a clip unless the page says otherwise.
Net::Headers uploadHeaders(const std::optional<json>& given) {
  Net::Headers headers;
  bool typed = false;
  if (given) {
    for (const auto& [name, value] : given->items()) {
      if (!value.is_string()) continue;
      headers[name] = value.get<std::string>();
      typed = typed || asciiLowerCased(name) == "content-type";
    }
  }
  if (!typed) headers["Content-Type"] = "video/mp4";
  return headers;
}

Net::Progress uploadProgress(std::shared_ptr<CommandPanel> panel, std::optional<std::string> op) {
  return [panel = std::move(panel), op = std::move(op)](int64_t sent, int64_t expected) {
    if (expected < 1) return;
    const double fraction = static_cast<double>(sent) / static_cast<double>(expected);
    panel->progress(std::string(kEvent),
                    progressEvent(op, "upload", static_cast<int64_t>(fraction * 100)));
  };
}

BVError uploadRefused(int64_t status) {
  return BVError(code::kUploadRejected,
                 "The upload was refused (" + std::to_string(status) +
                     "). Try again; if it keeps happening, contact support.");
}

Task<std::optional<json>> uploadJob(std::shared_ptr<CommandPanel> panel, Upload upload,
                                    std::function<void(std::string_view)> log) {
  Net::Progress progress = uploadProgress(std::move(panel), upload.op);
  NetResponse response = co_await Net::shared().put(
      std::move(upload.url), std::move(upload.file), std::move(upload.headers), upload.op,
      std::move(progress));
  if (response.ok()) co_return json{{"status", response.status}};
  log("Brelvo: Eye Contact upload refused (" + std::to_string(response.status) +
      "): " + firstCharacters(response.text(), kLoggedCharacters));
  throw uploadRefused(response.status);
}

Upload uploadOf(const Args& args) {
  Upload upload;
  upload.url = requireWebAddress(args, kNoUploadAddress);
  // Checked before anything is sent: the transfer would blame the connection for a file it
  // cannot read, and a pipe or a device has no length to send and may never end.
  upload.file = readableSource(args, "file");
  upload.headers = uploadHeaders(args.object("headers"));
  upload.op = args.string("op");
  return upload;
}

Task<json> startUpload(std::shared_ptr<CommandPanel> panel, Args args,
                       std::function<void(std::string_view)> log) {
  if (!panel->present()) co_return json();
  Upload upload = uploadOf(args);
  std::optional<std::string> op = upload.op;
  Task<std::optional<json>> job = uploadJob(panel, std::move(upload), std::move(log));
  std::optional<json> result = co_await panel->cancellable(std::move(op), std::move(job));
  co_return result.value_or(json());
}

// ---- download ----

struct Download {
  std::string url;
  fs::path to;
  std::optional<std::string> op;
  Crawl crawl;
};

// Named after the source clip the page corrected; only its name is used.
fs::path downloadOutput(const std::optional<std::string>& source) {
  std::string stem = source ? fs::path(*source).stem().string() : "";
  if (stem.empty()) stem = "clip";
  return Files::kept() / Files::fittedName("Brelvo_EyeCorrect_", Files::safeName(stem),
                                           "_" + timeStamp() + ".mp4");
}

Net::CrawlProgress downloadProgress(std::shared_ptr<CommandPanel> panel,
                                    std::optional<std::string> op) {
  auto rule = std::make_shared<DownloadProgressRule>();
  return [panel = std::move(panel), op = std::move(op), rule](
             int64_t received, int64_t expected, std::optional<int64_t> left) {
    std::optional<DownloadProgressRule::Report> report = rule->next(received, expected, left);
    if (!report) return;
    json event = progressEvent(op, "download", report->pct);
    event["left"] = report->left ? json(*report->left) : json();
    panel->progress(std::string(kEvent), std::move(event));
  };
}

Task<std::optional<json>> downloadJob(std::shared_ptr<CommandPanel> panel, Download download) {
  Net::CrawlProgress progress = downloadProgress(std::move(panel), download.op);
  Net::Headers none;
  NetResponse response = co_await Net::shared().download(
      std::move(download.url), download.to, std::move(none), download.op, download.crawl,
      std::move(progress));
  if (!response.ok()) {
    throw BVError(code::kHttp, "Download failed (" + std::to_string(response.status) + ").");
  }
  int64_t bytes = sizeOf(download.to).value_or(0);
  if (bytes <= 0) {
    // An empty answer still landed as a file; a failed download leaves nothing in the kept folder.
    std::error_code ignored;
    fs::remove(download.to, ignored);
    throw BVError(code::kDownloadFailed, std::string(kNotKept));
  }
  co_return json{{"file", download.to.string()},
                 {"bytes", bytes},
                 {"folder", Files::kept().string()},
                 {"fallback", false},
                 {"restarts", response.restarts.value_or(json())}};
}

Task<json> startDownload(std::shared_ptr<CommandPanel> panel, Args args, Crawl crawl) {
  if (!panel->present()) co_return json();
  Download download;
  download.url = requireWebAddress(args, kNoDownloadAddress);
  download.to = downloadOutput(args.string("source"));
  download.op = args.string("op");
  download.crawl = crawl;
  std::optional<std::string> op = download.op;
  Task<std::optional<json>> job = downloadJob(panel, std::move(download));
  std::optional<json> result = co_await panel->cancellable(std::move(op), std::move(job));
  co_return result.value_or(json());
}

// ---- discard and cancel ----

// Only the system's own temporary files; anything else the page names stays.
Task<json> discard(Args args) {
  std::string file = args.require("file");
  if (!madeByBrelvo(file)) co_return false;
  std::error_code error;
  co_return fs::remove_all(file, error) > 0 && !error;
}

Task<json> cancel(std::shared_ptr<CommandPanel> panel, Args args) {
  co_return panel->cancel(args.string("op"));
}

}  // namespace

void registerEyeContactCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel,
                                EyeContactOptions options) {
  auto log = options.log ? std::move(options.log) : std::function<void(std::string_view)>(systemLog);
  Crawl crawl = options.crawl;
  bridge.add("eyecontact:frame", [](Args a) { return frame(std::move(a)); });
  bridge.add("eyecontact:probe", probeMedia);
  bridge.add("eyecontact:stat", [](Args a) { return statItem(std::move(a)); });
  bridge.add("eyecontact:render", [panel](Args a) { return startRender(panel, std::move(a)); });
  bridge.add("eyecontact:upload",
             [panel, log](Args a) { return startUpload(panel, std::move(a), log); });
  bridge.add("eyecontact:download",
             [panel, crawl](Args a) { return startDownload(panel, std::move(a), crawl); });
  bridge.add("eyecontact:discard", [](Args a) { return discard(std::move(a)); });
  bridge.add("eyecontact:cancel", [panel](Args a) { return cancel(panel, std::move(a)); });
}

}  // namespace bv
