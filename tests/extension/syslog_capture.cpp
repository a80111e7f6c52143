// Preloaded into a process under test: what the process hands to syslog(3) is appended, one
// line per message, to the file that BV_SYSLOG_CAPTURE names, and goes nowhere else. Any thread.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void capture(const char* format, va_list arguments) {
  const char* file = std::getenv("BV_SYSLOG_CAPTURE");
  if (!file) return;
  char* text = nullptr;
  int length = vasprintf(&text, format, arguments);
  if (length < 0) return;
  std::string line(text, static_cast<size_t>(length));
  free(text);
  line += '\n';
  int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

}  // namespace

extern "C" {

void vsyslog(int, const char* format, va_list arguments) { capture(format, arguments); }

void syslog(int, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  capture(format, arguments);
  va_end(arguments);
}

// The fortified spellings a caller built with _FORTIFY_SOURCE reaches instead.
void __vsyslog_chk(int, int, const char* format, va_list arguments) { capture(format, arguments); }

void __syslog_chk(int, int, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  capture(format, arguments);
  va_end(arguments);
}

}  // extern "C"
