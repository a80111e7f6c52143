/*
 * Forks a child, lowers its file-size limit, runs the work and sends the work's string answer back
 * through a pipe. The parent reads the pipe to end of file, then reaps the child. Ignoring SIGXFSZ
 * in the child turns an over-limit write into an EFBIG error instead of a kill. The parent returns
 * the answer only after a zero exit with non-empty text; otherwise it describes how the child
 * ended, appending any partial answer.
 */
#include "fault/limited_child.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

#include "base/file_write.h"
#include "base/unique_fd.h"

namespace bv::test {
namespace {

std::string describeEnd(int status) {
  if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  return "child exited with " + std::to_string(WEXITSTATUS(status)) + " without an answer";
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// getrlimit first so the hard limit is kept and only the soft one lowered; if that fails the child
// exits with 3, which the parent reports as such.
void limitFileSize(int64_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
}

std::string answerOf(const std::function<std::string()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::string("threw: ") + e.what();
  } catch (...) {
    return "threw: something that is not an exception";
  }
}

}  // namespace

pid_t startChild(const std::function<void()>& work) {
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    work();
    // Whatever the test process set up for its own exit is not the child's to run.
    ::_exit(0);
  }
  return child;
}

int reap(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string inChildWithFileLimit(int64_t bytes, const std::function<std::string()>& work) {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  pid_t child = startChild([&] {
    // The child drops its copy of the read end.
    reading = UniqueFd();
    limitFileSize(bytes);
    writeAll(writing.get(), answerOf(work));
  });
  // The parent must close its write end, or readAll would never see end of file and would block
  // after the child exits.
  writing = UniqueFd();
  std::string answer = readAll(reading.get());
  int status = reap(child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !answer.empty()) return answer;
  return describeEnd(status) + (answer.empty() ? "" : ": " + answer);
}

}  // namespace bv::test
