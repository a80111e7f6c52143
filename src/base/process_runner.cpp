#include "base/process_runner.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/glib_ptr.h"

namespace bv {
namespace fs = std::filesystem;

namespace {

constexpr gsize kChunk = 64 * 1024;

using BytesPtr = UniqueHandle<GBytes, g_bytes_unref>;

// One tool from its launch until it has exited; owned by the GIO callbacks it passes through.
struct Run {
  GObjectPtr<GSubprocess> process;
  std::shared_ptr<GCancellable> cancellable;
  Resolver<ProcessOutput> done;
  std::string output;
};

struct Launched {
  GObjectPtr<GSubprocess> process;
  std::string error;
};

Launched spawn(const fs::path& executable, const std::vector<std::string>& arguments,
               GSubprocessFlags flags) {
  std::string program = executable.string();
  std::vector<const char*> argv{program.c_str()};
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  GError* raw = nullptr;
  GObjectPtr<GSubprocess> process(g_subprocess_newv(argv.data(), flags, &raw));
  GErrorPtr error(raw);
  if (process) return {std::move(process), {}};
  return {nullptr, error ? error->message : "The process could not be started."};
}

int terminationStatus(GSubprocess* process) {
  if (g_subprocess_get_if_exited(process)) return g_subprocess_get_exit_status(process);
  if (g_subprocess_get_if_signaled(process)) return g_subprocess_get_term_sig(process);
  return -1;
}

std::string utf8OrEmpty(std::string text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ? text : "";
}

void exited(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Run> run(static_cast<Run*>(data));
  GSubprocess* process = run->process.get();
  if (!g_subprocess_wait_finish(process, result, nullptr)) {
    run->done.resolve(ProcessOutput{-1, {}});
    return;
  }
  run->done.resolve(ProcessOutput{terminationStatus(process), utf8OrEmpty(std::move(run->output))});
}

void readChunk(Run* run);

// The pipe is read to its end before the exit is waited for, so a tool never blocks on it.
void chunkRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  // A read error ends the output as its end does.
  BytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr));
  gsize size = 0;
  auto* start = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
  if (size > 0) {
    size_t room = kMaxProcessOutput - run->output.size();
    run->output.append(start, std::min<size_t>(size, room));
    readChunk(run);
    return;
  }
  // The awaiting task has gone: so does the tool. Its wait is not cancelled, as it now ends
  // soon and a wait cancelled before it began would never end.
  if (g_cancellable_is_cancelled(run->cancellable.get())) {
    g_subprocess_force_exit(run->process.get());
  }
  g_subprocess_wait_async(run->process.get(), nullptr, exited, run);
}

void readChunk(Run* run) {
  g_input_stream_read_bytes_async(g_subprocess_get_stdout_pipe(run->process.get()), kChunk,
                                  G_PRIORITY_DEFAULT, run->cancellable.get(), chunkRead, run);
}

}  // namespace

Pending<ProcessOutput> runProcess(fs::path executable, std::vector<std::string> arguments) {
  // Shared by the start and the cancel: cancelling it ends the read in progress.
  std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), g_object_unref);
  return Pending<ProcessOutput>(
      [executable = std::move(executable), arguments = std::move(arguments), cancellable](
          Resolver<ProcessOutput> done, CancelToken) {
        auto launched = spawn(executable, arguments,
                              static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                            G_SUBPROCESS_FLAGS_STDERR_MERGE));
        if (!launched.process) {
          done.resolve(ProcessOutput{-1, std::move(launched.error)});
          return;
        }
        auto* run = new Run{std::move(launched.process), cancellable, done, {}};
        readChunk(run);
      },
      [cancellable](Resolver<ProcessOutput>) { g_cancellable_cancel(cancellable.get()); });
}

std::optional<std::string> launchProcess(const fs::path& executable,
                                         const std::vector<std::string>& arguments) {
  // GIO reaps the child on its own worker once it ends.
  auto launched = spawn(executable, arguments, G_SUBPROCESS_FLAGS_NONE);
  if (launched.process) return std::nullopt;
  return launched.error;
}

}  // namespace bv
