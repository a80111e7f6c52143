// A stand-in for a system tool, scripted by files next to the path it is started as (its
// argv[0], usually a link to this executable named after the tool). Call n (from 0) of tool P:
// appends its arguments, separated by tabs, as one line to P.calls; copies every argument that
// names a regular file to P.received; prints P.output.n (else P.output) on standard output and
// P.errors on standard error; runs until killed when P.stay exists; exits with the number in
// P.status.n (else P.status, else 0).
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The call's own script file when there is one, else the tool's.
std::optional<std::string> script(const std::string& self, const char* kind, long call) {
  if (auto own = contents(self + "." + kind + "." + std::to_string(call))) return own;
  return contents(self + "." + kind);
}

long callsSoFar(const std::string& self) {
  auto calls = contents(self + ".calls");
  return calls ? static_cast<long>(std::count(calls->begin(), calls->end(), '\n')) : 0;
}

void record(const std::string& self, int argc, char** argv) {
  std::ofstream calls(self + ".calls", std::ios::app);
  for (int i = 1; i < argc; ++i) calls << (i > 1 ? "\t" : "") << argv[i];
  calls << '\n';
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    if (fs::is_regular_file(argv[i], error)) {
      fs::copy_file(argv[i], self + ".received", fs::copy_options::overwrite_existing, error);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  long call = callsSoFar(self);
  record(self, argc, argv);
  if (auto output = script(self, "output", call)) std::cout << *output << std::flush;
  if (auto errors = script(self, "errors", call)) std::cerr << *errors << std::flush;
  if (fs::exists(self + ".stay")) {
    // A test that dies without killing its tool takes the tool with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 0;
    for (;;) pause();
  }
  auto status = script(self, "status", call);
  return status ? std::stoi(*status) : 0;
}
