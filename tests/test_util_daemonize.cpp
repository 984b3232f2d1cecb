// SPDX-License-Identifier: Apache-2.0
// Daemonizing. Each case builds its own process tree: a reaper process (a
// child subreaper, so it also collects the detached grandchild) forks the
// caller, which daemonizes; the detached process reports through a pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "fake_platform.h"
#include "kalvor_log.h"
#include "kalvor_util.h"

namespace {

constexpr int kSkip = 77;

// What the detached process finds about itself.
struct daemon_report {
  pid_t pid;
  pid_t sid;
  mode_t mask;
  char cwd[256];
  struct stat fd_stat[3];
  int fd_flags[3];
  struct stat null_stat;
};

struct tree_result {
  int caller_status = -1;
  int daemon_status = -1;  // -1: there was no detached process
  bool have_report = false;
  bool no_subreaper = false;  // the system refused PR_SET_CHILD_SUBREAPER
  daemon_report report{};
  std::string stderr_text;  // the caller's and the detached process's standard error
};

std::string read_all(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

void write_all(int fd, const void *data, size_t len) {
  const auto *p = static_cast<const char *>(data);
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

void report_self(int fd) {
  daemon_report r{};
  r.pid = getpid();
  r.sid = getsid(0);
  r.mask = umask(0);
  if (getcwd(r.cwd, sizeof r.cwd) == nullptr) r.cwd[0] = '\0';
  for (int i = 0; i < 3; ++i) {
    if (fstat(i, &r.fd_stat[i]) != 0) std::memset(&r.fd_stat[i], 0, sizeof r.fd_stat[i]);
    r.fd_flags[i] = fcntl(i, F_GETFL);
  }
  (void)stat("/dev/null", &r.null_stat);
  write_all(fd, &r, sizeof r);
}

// setup runs in the caller just before kalvor_daemonize; false skips the case.
tree_result run_tree(const std::function<bool()> &setup) {
  tree_result result;
  int report_pipe[2];
  int status_pipe[2];
  int err_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0 || pipe2(status_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t reaper = fork();
  if (reaper < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (reaper == 0) {
    close(report_pipe[0]);
    close(status_pipe[0]);
    close(err_pipe[0]);
    // Without it the detached process is reparented out of reach (qemu-user refuses it).
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) _exit(kSkip);
    const pid_t caller = fork();
    if (caller == 0) {
      close(status_pipe[1]);
      dup2(err_pipe[1], STDERR_FILENO);
      close(err_pipe[1]);
      setenv("KALVOR_TEST_ECHO", "1", 1);  // the fake copies Android-log lines onto stderr
      fake::reset();
      if (!setup()) _exit(kSkip);
      kalvor_daemonize();
      report_self(report_pipe[1]);
      _exit(0);
    }
    close(report_pipe[1]);
    close(err_pipe[1]);
    int statuses[2] = {-1, -1};
    if (caller > 0) {
      (void)waitpid(caller, &statuses[0], 0);
      // The detached process was reparented to this one.
      int status;
      while (waitpid(-1, &status, 0) > 0) statuses[1] = status;
    }
    write_all(status_pipe[1], statuses, sizeof statuses);
    _exit(0);
  }
  close(report_pipe[1]);
  close(status_pipe[1]);
  close(err_pipe[1]);
  const std::string statuses = read_all(status_pipe[0]);
  const std::string report = read_all(report_pipe[0]);
  result.stderr_text = read_all(err_pipe[0]);
  close(report_pipe[0]);
  close(status_pipe[0]);
  close(err_pipe[0]);
  int reaper_status = 0;
  (void)waitpid(reaper, &reaper_status, 0);
  result.no_subreaper = WIFEXITED(reaper_status) && WEXITSTATUS(reaper_status) == kSkip;
  if (statuses.size() == 2 * sizeof(int)) {
    std::memcpy(&result.caller_status, statuses.data(), sizeof(int));
    std::memcpy(&result.daemon_status, statuses.data() + sizeof(int), sizeof(int));
  }
  if (report.size() == sizeof(daemon_report)) {
    std::memcpy(&result.report, report.data(), sizeof(daemon_report));
    result.have_report = true;
  }
  return result;
}

bool exited_with(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

bool is_null_device(const struct stat &st, const struct stat &null_stat) {
  return S_ISCHR(st.st_mode) && st.st_rdev == null_stat.st_rdev && st.st_ino == null_stat.st_ino &&
         st.st_dev == null_stat.st_dev;
}

TEST(Daemonize, DetachesIntoANewSessionOnDevNull) {
  const tree_result r = run_tree([] {
    umask(077);
    return chdir("/tmp") == 0;
  });
  if (exited_with(r.caller_status, kSkip)) GTEST_SKIP() << "no /tmp";
  if (r.no_subreaper) GTEST_SKIP() << "this system refuses PR_SET_CHILD_SUBREAPER (qemu-user does)";
  EXPECT_TRUE(exited_with(r.caller_status, 0)) << r.caller_status << "\n" << r.stderr_text;
  EXPECT_TRUE(exited_with(r.daemon_status, 0)) << r.daemon_status << "\n" << r.stderr_text;
  ASSERT_TRUE(r.have_report);
  const daemon_report &d = r.report;
  EXPECT_EQ(d.sid, d.pid);  // session leader of a new session
  EXPECT_NE(d.sid, getsid(0));
  EXPECT_EQ(d.mask, 0u);
  EXPECT_STREQ(d.cwd, "/");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(is_null_device(d.fd_stat[i], d.null_stat));
    ASSERT_GE(d.fd_flags[i], 0);
    EXPECT_EQ(d.fd_flags[i] & O_ACCMODE, i == 0 ? O_RDONLY : O_WRONLY);
  }
  // Nothing reached standard error before it moved to /dev/null.
  EXPECT_EQ(r.stderr_text, "");
}

TEST(Daemonize, MissingDevNullStopsTheDetachedProcess) {
  const tree_result r = run_tree([] {
    // A private mount namespace with an empty /dev.
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("tmpfs", "/dev", "tmpfs", 0, nullptr) == 0;
  });
  if (exited_with(r.caller_status, kSkip)) GTEST_SKIP() << "cannot mount over /dev here";
  if (r.no_subreaper) GTEST_SKIP() << "this system refuses PR_SET_CHILD_SUBREAPER (qemu-user does)";
  EXPECT_TRUE(exited_with(r.caller_status, 0)) << r.caller_status;
  EXPECT_TRUE(exited_with(r.daemon_status, 255)) << r.daemon_status;
  EXPECT_FALSE(r.have_report);
  const std::string text = "kalvor_daemonize: freopen of stdin failed\n";
  // One error line in the Android log (priority 6), then the bare text on stderr.
  EXPECT_EQ(r.stderr_text, "[android 6] " + text + "\n" + text);
}

#if defined(__x86_64__)
// Makes fork fail with EAGAIN; thread creation (CLONE_VM), which the
// sanitizers' exit checks need, still works.
bool forbid_fork() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 4, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(DaemonizeDeathTest, FailedForkStopsTheCaller) {
  std::fflush(stdout);
  const pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) _exit(forbid_fork() && fork() < 0 && errno == EAGAIN ? 0 : 1);
  int probe_status = 0;
  ASSERT_EQ(waitpid(probe, &probe_status, 0), probe);
  if (!exited_with(probe_status, 0)) GTEST_SKIP() << "no seccomp filter here";

  EXPECT_EXIT(
      {
        setenv("KALVOR_TEST_ECHO", "1", 1);
        fake::reset();
        if (!forbid_fork()) std::exit(kSkip);
        kalvor_daemonize();
      },
      ::testing::ExitedWithCode(255),
      ::testing::AllOf(::testing::HasSubstr("[android 6] kalvor_daemonize: Could not create child process\n"),
                       ::testing::EndsWith("kalvor_daemonize: Could not create child process\n")));
}
#endif

}  // namespace

namespace {

// Threads of the caller log to the file without pause while it daemonizes:
// the daemon can log at once, as no lock of the log was inherited held.
TEST(DaemonizeWhileLogging, TheDaemonInheritsNoLockOfTheLog) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      close(report[0]);
      alarm(20);
      util_log_mask = 0;  // the fake's own records are not the library's business
      pthread_mutex_lock(&logging_mutex);
      logging_fd = std::tmpfile();
      kalvor_log_to_file_mask = 0xff;
      log_to_file = 1;
      pthread_mutex_unlock(&logging_mutex);
      for (int t = 0; t < 3; ++t) {
        pthread_t thread;
        pthread_create(
            &thread, nullptr,
            [](void *) -> void * {
              for (;;) kalvor_log(KALVOR_LOG_ERROR, "busy logging");
            },
            nullptr);
      }
      usleep(2000);
      kalvor_daemonize();  // the starter leaves with _exit below, the daemon goes on
      alarm(10);
      kalvor_log(KALVOR_LOG_ERROR, "the daemon logs");
      const char verdict = 'y';
      (void)!write(report[1], &verdict, 1);
      _exit(0);
    }
    close(report[1]);
    pollfd pfd{report[0], POLLIN, 0};
    char verdict = 0;
    const bool answered = poll(&pfd, 1, 15000) == 1 && read(report[0], &verdict, 1) == 1;
    EXPECT_TRUE(answered && verdict == 'y') << "the daemon hung in the log";
    close(report[0]);
    waitpid(starter, nullptr, 0);
  }
}

}  // namespace
