#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace orvanto::platform {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    close_fd(read_end);
    close_fd(write_end);
  }
};

// The child starts afresh: the program blocks its quit signals and ignores SIGPIPE, and the
// child must not inherit either; its own process group lets a time-out kill all it started.
struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() {
    posix_spawnattr_init(&value);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigaddset(&default_signals, SIGTERM);
    sigaddset(&default_signals, SIGINT);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&value, &default_signals);
    posix_spawnattr_setsigmask(&value, &no_signals);
    posix_spawnattr_setpgroup(&value, 0);
    posix_spawnattr_setflags(
        &value, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

std::vector<char*> c_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> c_argv;
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);
  return c_argv;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds time_limit) {
  ProcessResult result;
  if (argv.empty()) {
    result.start_error = "empty argument vector";
    return result;
  }
  Pipe out, err;
  if (!out.open() || !err.open()) {
    result.start_error = std::strerror(errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
  // Sockets and files of the program (the discovery port among them) must not leak into children.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  SpawnAttributes attributes;

  std::vector<char*> c_argv = c_arguments(argv);

  pid_t pid = -1;
  int spawn_error =
      posix_spawnp(&pid, c_argv[0], &actions, &attributes.value, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Pipe::close_fd(out.write_end);
  Pipe::close_fd(err.write_end);
  if (spawn_error != 0) {
    result.start_error = std::strerror(spawn_error);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  pollfd fds[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  int open_streams = 2;
  char buffer[16384];
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }

  int status = 0;
  if (!result.timed_out) {
    // Output closed; the child may still linger without output. Wait within the same limit.
    while (true) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  }
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

namespace {

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Reads until every writer has closed the pipe, then closes it.
void drain_in_background(int fd) {
  std::thread([fd] {
    char buffer[4096];
    while (true) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      break;
    }
    ::close(fd);
  }).detach();
}

// Spawns argv[0] (an absolute path) with standard input on /dev/null, standard output on
// `output` (or /dev/null for -1) and standard error on `error` (or inherited for -1).
int spawn_fresh(const std::vector<std::string>& argv, int output, int error, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (error >= 0) posix_spawn_file_actions_adddup2(&actions, error, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  SpawnAttributes attributes;
  std::vector<char*> c_argv = c_arguments(argv);
  int failure = ::posix_spawn(&pid, c_argv[0], &actions, &attributes.value, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failure;
}

std::string start_failure_text(const std::string& program, int error) {
  return fmt::format("{}: {} (os error {})", program, std::strerror(error), error);
}

}  // namespace

std::optional<std::string> launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    return std::string("no program to start");
  }
  pid_t pid = 0;
  if (int error = spawn_fresh(argv, -1, -1, pid); error != 0) {
    return start_failure_text(argv.front(), error);
  }
  reap_in_background(pid);
  return std::nullopt;
}

namespace {

// What the watching helper tells the program, in one write.
struct WatchReport {
  enum Kind : int { Running, Exited, Signalled, ForkFailed } kind = Running;
  int value = 0;
};

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The program itself, in the grandchild: only calls that are safe after fork() in a program
// with threads. Standard error goes to `error`.
[[noreturn]] void exec_watched(char* const* argv, int error) {
  int null_in = ::open("/dev/null", O_RDONLY);
  int null_out = ::open("/dev/null", O_WRONLY);
  if (null_in < 0 || null_out < 0) ::_exit(127);
  ::dup2(null_in, STDIN_FILENO);
  ::dup2(null_out, STDOUT_FILENO);
  ::dup2(error, STDERR_FILENO);
  ::close_range(3, ~0U, 0);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal : {SIGPIPE, SIGTERM, SIGINT}) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  ::execve(argv[0], argv, environ);
  ::_exit(127);
}

// The helper between the program and what it watches: it starts the program, waits for it
// until the watch runs out, reports and ends. A program still running is then left to the
// system (it is no longer a child of ours, so nothing of ours waits for it at exit).
[[noreturn]] void watch_in_helper(char* const* argv, int report, int error, long long watch_ms) {
  // Only the two pipes stay open: no socket or file of the program lives on in the helper.
  int report_fd = ::fcntl(report, F_DUPFD, 10);
  int error_fd = ::fcntl(error, F_DUPFD, 10);
  if (report_fd < 0 || error_fd < 0) ::_exit(1);
  ::dup2(report_fd, 3);
  ::dup2(error_fd, 4);
  ::close_range(5, ~0U, 0);
  WatchReport answer;
  pid_t child = ::fork();
  if (child == 0) exec_watched(argv, 4);
  ::close(4);
  if (child < 0) {
    answer = {WatchReport::ForkFailed, errno};
  } else {
    const long long deadline = monotonic_ms() + watch_ms;
    while (true) {
      int status = 0;
      pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child) {
        answer = WIFEXITED(status) ? WatchReport{WatchReport::Exited, WEXITSTATUS(status)}
                                   : WatchReport{WatchReport::Signalled, WTERMSIG(status)};
        break;
      }
      if ((done < 0 && errno != EINTR) || monotonic_ms() >= deadline) break;
      timespec pause{0, 5 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  (void)!::write(3, &answer, sizeof answer);
  ::_exit(0);
}

}  // namespace

WatchedLaunch launch_watched(const std::vector<std::string>& argv,
                             std::chrono::milliseconds watch) {
  WatchedLaunch result;
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    result.start_error = "no program to start";
    return result;
  }
  if (::access(argv.front().c_str(), X_OK) != 0) {
    result.start_error = start_failure_text(argv.front(), errno);
    return result;
  }
  Pipe report, err;
  if (!report.open() || !err.open()) {
    result.start_error = std::strerror(errno);
    return result;
  }
  // Everything the helper needs is made before fork(): after it, only plain system calls.
  std::vector<char*> c_argv = c_arguments(argv);
  pid_t helper = ::fork();
  if (helper == 0) watch_in_helper(c_argv.data(), report.write_end, err.write_end, watch.count());
  Pipe::close_fd(report.write_end);
  Pipe::close_fd(err.write_end);
  if (helper < 0) {
    result.start_error = start_failure_text(argv.front(), errno);
    return result;
  }

  // The program's message comes while the helper watches; kept small: the program's verdict,
  // not the chatter of what it starts.
  static constexpr std::size_t kKeptError = 16384;
  auto keep = [&result](const char* bytes, ssize_t count) {
    std::size_t room = kKeptError - std::min(kKeptError, result.standard_error.size());
    result.standard_error.append(bytes, std::min(room, static_cast<std::size_t>(count)));
  };
  WatchReport answer;
  std::size_t answered = 0;
  bool error_open = true;
  bool report_open = true;
  char buffer[4096];
  while (report_open) {
    pollfd fds[2] = {{report.read_end, POLLIN, 0}, {error_open ? err.read_end : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      ssize_t got = ::read(err.read_end, buffer, sizeof buffer);
      if (got > 0) {
        keep(buffer, got);
      } else if (got == 0 || errno != EINTR) {
        error_open = false;
      }
    }
    if (fds[0].revents != 0) {
      ssize_t got = ::read(report.read_end, reinterpret_cast<char*>(&answer) + answered,
                           sizeof answer - answered);
      if (got > 0) answered += static_cast<std::size_t>(got);
      if (got == 0 || answered == sizeof answer || (got < 0 && errno != EINTR)) report_open = false;
    }
  }
  while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (answered != sizeof answer) {
    result.start_error = fmt::format("{}: the watch ended without a report", argv.front());
    return result;
  }
  switch (answer.kind) {
    case WatchReport::Exited:
    case WatchReport::Signalled: {
      // Its last words are in the pipe already; what its children write later is not waited for.
      ::fcntl(err.read_end, F_SETFL, ::fcntl(err.read_end, F_GETFL) | O_NONBLOCK);
      while (error_open) {
        ssize_t got = ::read(err.read_end, buffer, sizeof buffer);
        if (got > 0) {
          keep(buffer, got);
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) error_open = false;  // every writer is gone
        break;                             // else a child of it still holds the pipe
      }
      ::fcntl(err.read_end, F_SETFL, ::fcntl(err.read_end, F_GETFL) & ~O_NONBLOCK);
      if (answer.kind == WatchReport::Exited) result.exit_code = answer.value;
      if (answer.kind == WatchReport::Signalled) result.end_signal = answer.value;
      break;
    }
    case WatchReport::ForkFailed:
      result.start_error = start_failure_text(argv.front(), answer.value);
      break;
    case WatchReport::Running:
      break;
  }
  // The program, or a child it started, may still write there: someone must keep reading.
  if (error_open) {
    drain_in_background(err.read_end);
    err.read_end = -1;
  }
  return result;
}

}  // namespace orvanto::platform
