// SPDX-License-Identifier: Apache-2.0
// Running the tools (kalvorctl, kalvor-simd, the examples) from a test: a
// child process with pipes on its three standard streams.
#ifndef KALVOR_TEST_TOOL_RUNNER_H
#define KALVOR_TEST_TOOL_RUNNER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// Starts a program with pipes on its standard streams, gathers what it prints and turns its end
// into one status number. Output is read only while wait_for_out, wait_for_err or finish runs, all
// through pump, so out() and err() hold just what those calls have read so far. Descriptors and
// the process id become -1 once closed or reaped, and the later steps test for that. run() shows
// the full order: start, write the input, close it, finish, then take the texts.
extern char **environ;

namespace tools {

inline std::string tools_dir() {
  // An unset and an empty variable both fall back to the build's own folder.
  const char *dir = std::getenv("KALVOR_TEST_TOOLS_DIR");
  return dir != nullptr && *dir != '\0' ? dir : KALVOR_TEST_BINARY_DIR "/tools";
}
inline std::string kalvorctl() { return tools_dir() + "/kalvorctl/kalvorctl"; }
inline std::string simd() { return tools_dir() + "/kalvor-simd"; }
inline std::string example(const char *name) { return std::string(KALVOR_TEST_BINARY_DIR "/examples/") + name; }

// Owns one process and the test's ends of its three pipes. It cannot be copied, since two owners
// would close the same descriptors and kill the same process id.
class child {
 public:
  // A failed start does not throw: pid_ stays -1 and started() tells. argv needs at least the
  // program's path.
  explicit child(const std::vector<std::string> &argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that ends early must not end the test
    int in[2], out[2], err[2];
    // Close-on-exec keeps the test's ends out of the child, which would otherwise hold its own
    // stdin open and not see it end. The dup2 copies on 0, 1 and 2 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char *> args;
    // The pointers borrow from argv, which outlives the spawn call.
    for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // The path is used as given, without a search of PATH. The process id is unspecified after a
    // failure, hence the reset.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While the test held a write end of out or err, reading that pipe would not reach its end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // drain reads until the pipe is empty; on a blocking descriptor that last read would hang.
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~child() {
    close_stdin();
    // Still positive only if the child was not reaped; the wait after the kill leaves no zombie.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  child(const child &) = delete;
  child &operator=(const child &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string &out() const { return out_text_; }
  const std::string &err() const { return err_text_; }

  bool write_stdin(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
      // A write may take only part of the text, and it blocks while the pipe is full. With SIGPIPE
      // ignored, a child that has gone shows up as an error here.
      const ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void signal(int sig) const {
    // The test matters: kill with -1 would signal every process this one may signal.
    if (pid_ > 0) kill(pid_, sig);
  }

  // Reads until `needle` shows up on the stream (stdout or stderr), the
  // streams end or the time is up.
  bool wait_for_out(const std::string &needle, int timeout_ms) { return wait_for(out_text_, needle, timeout_ms); }
  bool wait_for_err(const std::string &needle, int timeout_ms) { return wait_for(err_text_, needle, timeout_ms); }

  // Reads both streams to their end and reaps the child: its exit status,
  // 128 + N after signal N, or -1 (and the child killed) after the time-out.
  int finish(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Ends when both streams have ended or the time is up. A child that reads its input to the end
    // needs close_stdin first.
    while ((out_ >= 0 || err_ >= 0) && pump(remaining(deadline))) {
    }
    // Shares the deadline, so reading and waiting together keep to one time limit.
    return reap(deadline);
  }

 private:
  static int remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // A negative time-out would make poll wait without limit.
    return left > 0 ? static_cast<int>(left) : 0;
  }

  bool wait_for(const std::string &text, const std::string &needle, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // text is the member that pump appends to. Searching it from the start finds a needle split
    // over two reads, and also one that arrived before this call.
    while (text.find(needle) == std::string::npos) {
      if ((out_ < 0 && err_ < 0) || !pump(remaining(deadline))) return text.find(needle) != std::string::npos;
    }
    return true;
  }

  // One poll over the open streams; false when nothing came within the time.
  bool pump(int timeout_ms) {
    // poll skips negative descriptors and reports no events for them, so an ended stream needs no
    // case of its own.
    struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return false;
    drain(out_, fds[0].revents, out_text_);
    drain(err_, fds[1].revents, err_text_);
    return true;
  }
  static void drain(int &fd, short revents, std::string &text) {
    // Any event counts, not just POLLIN: a closed pipe can report POLLHUP alone, and the read then
    // finds the end.
    if (fd < 0 || revents == 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
        continue;
      }
      // Empty for now, or interrupted: the stream stays open for the next poll. End of file and
      // other errors close it, and the reference sets the member itself to -1.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      close(fd);
      fd = -1;
      return;
    }
  }
  int reap(std::chrono::steady_clock::time_point deadline) {
    // Also the answer to a second finish, as the first one clears pid_.
    if (pid_ <= 0) return -1;
    int status = 0;
    // waitpid has no time-out, so it is asked every 2 ms; 0 means the child still runs.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        // May block, since SIGKILL cannot be caught or ignored.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      usleep(2000);
    }
    // The kernel may now give the number to another process, which signal() and the destructor
    // must not hit.
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGSEGV (11) gives 139.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
};

// The status is what finish returns; -1 also stands for a program that could not be started, with
// the reason in err.
struct result {
  int status;
  std::string out;
  std::string err;
};

// Runs a program to its end with `input` on its standard input.
inline result run(const std::vector<std::string> &argv, const std::string &input = "", int timeout_ms = 10000) {
  child proc(argv);
  if (!proc.started()) return {-1, "", "cannot start " + argv[0]};
  // The result is ignored because a program may rightly end without reading its input.
  proc.write_stdin(input);
  proc.close_stdin();
  const int status = proc.finish(timeout_ms);
  return {status, proc.out(), proc.err()};
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": empty lines are kept, but a final line end adds none, and an
  // empty text has no lines.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace tools

#endif
