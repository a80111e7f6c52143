#include "update/app_updater.h"

#include <glib.h>
#include <openssl/evp.h>

#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bundle.h"
#include "base/bv_error.h"
#include "base/glib_ptr.h"
#include "base/pending.h"
#include "base/process_runner.h"
#include "base/run_guarded.h"
#include "base/running_processes.h"
#include "base/system_log.h"
#include "base/task.h"
#include "update/progress_throttle.h"
#include "update/update.h"

namespace bv::AppUpdater {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Main thread only.
bool inProgress = false;

constexpr size_t kInstallerMessageCharacters = 300;
constexpr size_t kDigestChunk = 64 * 1024;

using UriPtr = UniqueHandle<GUri, g_uri_unref>;
using DigestPtr = UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

// Where a run is; a failure, foreseen or not, is recorded at the stage it happens in.
enum class Stage { kFeed, kDownload, kVerify, kInstall };

std::string nameOf(Stage stage) {
  switch (stage) {
    case Stage::kFeed:
      return "feed";
    case Stage::kDownload:
      return "download";
    case Stage::kVerify:
      return "verify";
    case Stage::kInstall:
      return "install";
  }
  return "install";  // not reached: every stage is named above
}

// One accepted request: its run id, how it runs and how far it has come.
struct Run {
  std::string id;
  Options options;
  Stage stage = Stage::kFeed;
  // Named once the run is to download it; deleted when the run ends, whichever way, after the
  // run's last record.
  std::optional<fs::path> package = std::nullopt;

  Net& net() const { return options.net ? *options.net : Net::shared(); }

  void write(std::string_view state, json extra = json::object()) const {
    extra["run"] = id;
    extra["state"] = state;
    options.writeStatus(std::move(extra));
  }

  void fail(const std::string& message) const {
    std::string where = nameOf(stage);
    options.log("Brelvo update failed (" + where + "): " + message);
    write("failed", {{"stage", where}, {"error", message}});
  }
};

json versionOf(const Update::Release& release) { return {{"version", release.version}}; }

std::string errorText(const std::exception& error) {
  if (auto* known = dynamic_cast<const BVError*>(&error)) return known->message;
  return error.what();
}

// A percent-decoded query piece; "" when its escapes are broken or it is not UTF-8.
std::string decodedQueryPiece(std::string_view piece) {
  GCharPtr decoded(g_uri_unescape_segment(piece.data(), piece.data() + piece.size(), nullptr));
  if (!decoded || !g_utf8_validate(decoded.get(), -1, nullptr)) return "";
  return decoded.get();
}

// The value of the query's first item named "run"; "" when there is none or it has no value.
std::string runId(GUri* uri) {
  const char* query = g_uri_get_query(uri);
  std::string_view rest = query ? query : "";
  while (!rest.empty()) {
    auto end = rest.find('&');
    std::string_view item = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    auto equals = item.find('=');
    if (decodedQueryPiece(item.substr(0, equals)) != "run") continue;
    return equals == std::string_view::npos ? "" : decodedQueryPiece(item.substr(equals + 1));
  }
  return "";
}

// The query stays encoded, so that an escaped "&" or "=" inside the run id stays in it.
UriPtr parsedURL(std::string_view url) {
  return UriPtr(g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr));
}

bool isUpdateRequest(GUri* uri) {
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  return host && std::string_view(host) == "update";
}

fs::path packageFor(const Update::Release& release) {
  fs::path folder = Update::home() / "Library" / "Caches" / "com.brelvo.finalcut";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  // The version parses as dotted numbers, so it can neither leave the folder nor name another.
  return folder / ("Brelvo-FinalCut-Mac-" + release.version + ".pkg");
}

void removePackage(const Run& run) {
  if (!run.package) return;
  std::error_code ignored;
  fs::remove(*run.package, ignored);
}

std::string hexOf(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  return hex;
}

// Blocking: the file's SHA-256 as lower-case hexadecimal, read a chunk at a time; absent when
// the file cannot be read.
std::optional<std::string> sha256Of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  DigestPtr context(EVP_MD_CTX_new());
  if (!in || !context || !EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr)) {
    return std::nullopt;
  }
  std::vector<char> chunk(kDigestChunk);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    if (!EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(in.gcount()))) {
      return std::nullopt;
    }
  }
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (!EVP_DigestFinal_ex(context.get(), digest, &size)) return std::nullopt;
  return hexOf(digest, size);
}

bool isSpaceAt(const char* p) { return g_unichar_isspace(g_utf8_get_char(p)); }

// The installer's last characters, without the white space and line breaks around them.
std::string installerMessage(const std::string& output) {
  const char* begin = output.data();
  const char* end = begin + output.size();
  const char* start = end;
  for (size_t i = 0; i < kInstallerMessageCharacters && start > begin; ++i) {
    start = g_utf8_find_prev_char(begin, start);
  }
  while (start < end && isSpaceAt(start)) start = g_utf8_next_char(start);
  while (end > start) {
    const char* last = g_utf8_find_prev_char(start, end);
    if (!last || !isSpaceAt(last)) break;
    end = last;
  }
  return std::string(start, end);
}

Update::ToolOutput toolOutput(const ProcessOutput& output) {
  return {output.status, output.output};
}

Task<std::optional<Update::Release>> fetchRelease(const Run& run) {
  NetResponse answer;
  try {
    answer = co_await run.net().request("GET", Update::feedURL(), Net::Headers(), std::nullopt,
                                        run.options.feedTimeout);
  } catch (const std::exception& error) {
    run.fail(errorText(error));
    co_return std::nullopt;
  }
  auto release = Update::Release::fromFeedAnswer(answer);
  if (!release) run.fail("The update feed answered " + std::to_string(answer.status) + ".");
  co_return release;
}

// Progress arrives on the network's transport thread, and is written from there.
Net::Progress progressWriter(const Run& run, const Update::Release& release) {
  auto throttle = std::make_shared<ProgressThrottle>();
  return [throttle, interval = run.options.progressInterval, write = run.options.writeStatus,
          id = run.id, version = release.version](int64_t received, int64_t total) {
    if (!throttle->ready(interval)) return;
    write(json{{"run", id}, {"state", "downloading"}, {"version", version},
               {"received", received}, {"total", total}});
  };
}

Task<bool> download(const Run& run, const Update::Release& release, const fs::path& package) {
  NetResponse answer;
  try {
    answer = co_await run.net().download(release.url, package, Net::Headers(), std::nullopt,
                                         progressWriter(run, release));
  } catch (const std::exception& error) {
    run.fail(errorText(error));
    co_return false;
  }
  if (!answer.ok()) {
    run.fail("The installer download answered " + std::to_string(answer.status) + ".");
    co_return false;
  }
  co_return true;
}

Task<bool> verify(const Run& run, const Update::Release& release, const fs::path& package) {
  if (release.sha256) {
    auto digestOfPackage = [package] { return sha256Of(package); };
    auto digest = co_await onBackground(std::move(digestOfPackage));
    if (!digest) {
      run.fail("The installer couldn't be read.");
      co_return false;
    }
    if (*digest != *release.sha256) {
      run.fail("The installer's SHA-256 doesn't match the feed.");
      co_return false;
    }
  }
  std::vector<std::string> arguments{"--check-signature", package.string()};
  auto check = co_await runProcess(run.options.pkgutil, std::move(arguments));
  if (!Update::signatureOK(toolOutput(check))) {
    run.fail("The installer isn't signed by Brelvo and notarized by Apple.");
    co_return false;
  }
  co_return true;
}

// Blocking: every process's executable path, one per line; a process folder that cannot be
// read fails the listing.
Update::ToolOutput processListing(const fs::path& proc) {
  auto processes = runningProcesses(proc);
  if (!processes) return {-1, ""};
  std::string lines;
  for (const auto& process : *processes) lines += process.executable.string() + "\n";
  return {0, std::move(lines)};
}

// True once no extension process runs; false, after writing "expired", when they run on
// longer than the wait allows.
Task<bool> waitForExtensions(const Run& run, const Update::Release& release) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto listProcesses = [proc = run.options.proc] { return processListing(proc); };
    auto listing = co_await onBackground(std::move(listProcesses));
    if (!Update::panelRunning(listing)) co_return true;
    if (std::chrono::steady_clock::now() - start > run.options.maxWait) {
      run.write("expired", versionOf(release));
      co_return false;
    }
    co_await sleepFor(run.options.poll);
  }
}

Task<void> install(const Run& run, const Update::Release& release, const fs::path& package) {
  run.write("installing", versionOf(release));
  std::vector<std::string> arguments{"-pkg", package.string(), "-target",
                                     "CurrentUserHomeDirectory"};
  auto result = co_await runProcess(run.options.installer, std::move(arguments));
  if (result.status != 0) {
    run.fail(installerMessage(result.output));
  } else {
    run.write("done", versionOf(release));
  }
}

Task<void> perform(Run& run) {
  run.write("checking");
  auto release = co_await fetchRelease(run);
  if (!release) co_return;
  if (!Update::isNewer(release->version, run.options.installedVersion)) {
    run.write("none", versionOf(*release));
    co_return;
  }
  run.stage = Stage::kDownload;
  const fs::path package = packageFor(*release);
  run.package = package;
  run.write("downloading", versionOf(*release));
  if (!co_await download(run, *release, package)) co_return;
  run.stage = Stage::kVerify;
  if (!co_await verify(run, *release, package)) co_return;
  run.write("ready", versionOf(*release));
  if (!co_await waitForExtensions(run, *release)) co_return;
  // Installing begins with its record, so that a failure at "install" always follows it.
  run.stage = Stage::kInstall;
  co_await install(run, *release, package);
}

// Nothing cancels a run, and every failure it foresees is recorded where it happens; anything
// else still ends it "failed" at its stage, so that the extension waiting on the status hears of
// it. A record that cannot be written even then is left at that.
void failUnforeseen(const Run& run, const std::string& message) {
  runGuarded("update run", [&run, &message] { run.fail(message); });
}

Task<void> performThenFinish(Run run, std::function<void()> finished) {
  try {
    co_await perform(run);
  } catch (const std::exception& error) {
    failUnforeseen(run, errorText(error));
  } catch (...) {
    failUnforeseen(run, "Unknown error.");
  }
  removePackage(run);
  // Whatever happened, the run has ended, so that a later request can start another.
  inProgress = false;
  if (finished) finished();
}

}  // namespace

void handle(std::string_view url, std::function<void()> finished, Options options) {
  assertMainThread();
  auto uri = parsedURL(url);
  if (!isUpdateRequest(uri.get()) || inProgress) return;
  if (!options.writeStatus) options.writeStatus = Update::writeStatus;
  if (!options.log) options.log = systemLog;
  inProgress = true;
  start(performThenFinish(Run{runId(uri.get()), std::move(options)}, std::move(finished)));
}

std::string installedVersion() { return Bundle::main().version(); }

bool running() {
  assertMainThread();
  return inProgress;
}

}  // namespace bv::AppUpdater
