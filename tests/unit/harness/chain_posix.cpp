// brain_split_chain: a daemon whose helpers start one another, for the
// clean-up's tests.
//
//   brain_split_chain DEPTH ENV READY_DIR
//       starts a chain of DEPTH helpers (each started by the one before,
//       each a new program image, "brain_split_chain" in its command line),
//       then waits for ever. ENV is what the helpers get as KYR_HOME: "keep"
//       (the daemon's), "none" (unset) or "slash" (the daemon's with a
//       trailing "/"). Each helper writes READY_DIR/<its pid> once it runs.
//
//   brain_split_chain write DIR
//       writes new files into DIR as fast as it can until DIR is gone,
//       as a daemon on its way out may.
//
// Copied as "taskkill", it records the tree kill it was asked for instead:
// TASKKILL_RECORD gets "<pid> <the state /proc gives that pid>" and it exits 0.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  if (name == "taskkill") {
    const std::string pid = argc > 2 ? argv[2] : "";
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    const char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    if (const char* record = std::getenv("TASKKILL_RECORD")) std::ofstream(record, std::ios::app) << pid << " " << state << "\n";
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "write") {
    for (long n = 0;; ++n) {
      const std::string file = std::string(argv[2]) + "/written." + std::to_string(n);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return errno == ENOENT ? 0 : 1;
      ::close(fd);
    }
  }
  if (argc < 4) return 2;
  const int depth = std::stoi(argv[1]);
  const std::string env = argv[2];
  const bool helper = argc > 4;  // the daemon itself writes nothing
  if (helper) std::ofstream(std::string(argv[3]) + "/" + std::to_string(::getpid())) << "up\n";
  if (depth > 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (!helper) {
        const char* home = std::getenv("KYR_HOME");
        if (env == "none") ::unsetenv("KYR_HOME");
        if (env == "slash" && home != nullptr) ::setenv("KYR_HOME", (std::string(home) + "/").c_str(), 1);
      }
      const std::string next = std::to_string(depth - 1);
      char* args[] = {argv[0], const_cast<char*>(next.c_str()), argv[2], argv[3], const_cast<char*>("helper"), nullptr};
      ::execv("/proc/self/exe", args);
      ::_exit(127);
    }
  }
  for (;;) ::pause();
}
