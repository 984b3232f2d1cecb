// SPDX-License-Identifier: Apache-2.0
// A bounded wait for a forked child, and where its threads hang when it does not end.
#ifndef KALVOR_TEST_CHILD_WAIT_H
#define KALVOR_TEST_CHILD_WAIT_H

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "elapsed.h"

namespace hostsafety {

// The first line of a small /proc file, or "?".
inline std::string proc_line(const std::string &path) {
  FILE *file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return "?";
  char buf[512] = "";
  const bool got = std::fgets(buf, sizeof buf, file) != nullptr;
  std::fclose(file);
  std::string text = got ? buf : "?";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Where each thread of a process that does not end is waiting (its state,
// kernel wait channel and system call with arguments), on standard error:
// what a hung child leaves behind before it is killed.
inline void report_stuck_threads(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  if (dir == nullptr) return;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::string stat = proc_line(task + "/stat");
    const size_t paren = stat.rfind(')');
    const std::string state = paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?";
    std::fprintf(stderr, "  pid %d thread %s (%s): state %s, wchan %s, syscall %s\n", static_cast<int>(pid),
                 entry->d_name, proc_line(task + "/comm").c_str(), state.c_str(), proc_line(task + "/wchan").c_str(),
                 proc_line(task + "/syscall").c_str());
  }
  closedir(dir);
}

// Waits up to `limit` for the child to end; kills it when it does not, after
// reporting where its threads wait. Its wait status, or -1 when it had to be
// killed.
inline int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return -2;
    if (clock::now() >= until) {
      report_stuck_threads(pid);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace hostsafety

#endif  // KALVOR_TEST_CHILD_WAIT_H
