// SPDX-License-Identifier: Apache-2.0
// Shared by the benchmarks that need a private network namespace and their
// own command-socket folder: re-executes the program under
// tests/run_isolated.sh unless KALVOR_BENCH_ISOLATED says it already runs there.
#ifndef KALVOR_BENCH_ISOLATE_H
#define KALVOR_BENCH_ISOLATE_H

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kalvor_config.h"

namespace kalvor_bench {

// Call from a constructor (glibc hands constructors argc and argv), so that
// the benchmark library never starts outside the namespace.
inline void reexec_isolated(int argc, char **argv, const char *name) {
  if (std::getenv("KALVOR_BENCH_ISOLATED") != nullptr) return;
  setenv("KALVOR_BENCH_ISOLATED", "1", 1);
  std::string script = __FILE__;
  script = script.substr(0, script.rfind('/')) + "/../tests/run_isolated.sh";
  if (const char *override_path = std::getenv("KALVOR_ISOLATE_SCRIPT")) script = override_path;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::vector<char *> args = {const_cast<char *>("sh"), script.data(), const_cast<char *>(KALVOR_PATH_PREFIX), self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv("/bin/sh", args.data());
  std::fprintf(stderr, "%s: cannot run %s (%s); running without isolation\n", name, script.c_str(),
               std::strerror(errno));
}

}  // namespace kalvor_bench

#endif
