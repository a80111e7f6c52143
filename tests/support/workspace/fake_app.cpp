// A stand-in application. Started with "--stay" it runs until killed (a running copy);
// otherwise it appends each argument as one line to Contents/opened.txt of its own bundle.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--stay") {
    // A test that dies without killing its copy takes the copy with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 0;
    for (;;) pause();
  }
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::ofstream record(self.parent_path().parent_path() / "opened.txt", std::ios::app);
  for (int i = 1; i < argc; ++i) record << argv[i] << '\n';
  return record ? 0 : 1;
}
