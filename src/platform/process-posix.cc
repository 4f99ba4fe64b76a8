#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/opener.h"
#include "platform/process.h"
#include "platform/process_resources.h"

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

std::vector<char*> c_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> c_argv;
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);
  return c_argv;
}

// Standard streams of a child that are not a descriptor of ours.
constexpr int kDevNull = -1;
constexpr int kInherit = -2;

// Everything a child needs, made before fork(): after it, only plain system calls.
struct ChildSetup {
  std::vector<char*> argv;  // argv[0]: the program's path, never looked up
  int input = kDevNull;
  int output = kDevNull;
  int error = kDevNull;
  rlimit open_files{};       // rlim_cur 0: left as the program's
  rlim_t address_space = 0;  // 0: no limit of ours
  pid_t die_with = 0;        // set: the child is killed when this process ends
};

// The open-files limit children get: the soft limit the program started with, under the hard
// limit in force.
rlimit children_open_files() {
  rlimit limit{};
  auto start = starting_open_files_limit();
  if (!start || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  limit.rlim_cur = std::min<rlim_t>(*start, limit.rlim_max);
  return limit;
}

ChildSetup fresh_child(const std::vector<char*>& argv) {
  ChildSetup setup;
  setup.argv = argv;
  setup.open_files = children_open_files();
  return setup;
}

// In the child: a copy of `fd` (or of /dev/null for kDevNull) numbered 10 or more, so that
// placing the standard streams cannot overwrite it.
int lifted(int fd, int null_flags) {
  if (fd == kInherit) return kInherit;
  if (fd == kDevNull) fd = ::open("/dev/null", null_flags);
  int high = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD, 10);
  if (high < 0) ::_exit(127);
  return high;
}

// In the child, after fork(): sets it up and runs the program. When exec fails, its errno goes
// to `report` (unless -1) and the child exits with 127.
[[noreturn]] void become_child(const ChildSetup& setup, int report) {
  int input = lifted(setup.input, O_RDONLY);
  int output = lifted(setup.output, O_WRONLY);
  int error = lifted(setup.error, O_WRONLY);
  if (report >= 0) report = lifted(report, O_WRONLY);
  ::dup2(input, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  if (error != kInherit) ::dup2(error, STDERR_FILENO);
  unsigned first_closed = 3;
  if (report >= 0) {
    ::dup2(report, 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    first_closed = 4;
  }
  // Sockets and files of the program (the discovery port among them) must not leak into children.
  ::close_range(first_closed, ~0U, 0);
  // The program blocks its quit signals and ignores SIGPIPE; the child must not inherit either.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal : {SIGPIPE, SIGTERM, SIGINT}) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Its own process group lets a time-out kill all it started.
  ::setpgid(0, 0);
  if (setup.open_files.rlim_cur != 0) ::setrlimit(RLIMIT_NOFILE, &setup.open_files);
  if (setup.address_space != 0) {
    rlimit address_space{setup.address_space, setup.address_space};
    ::setrlimit(RLIMIT_AS, &address_space);
  }
  if (setup.die_with != 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != setup.die_with) ::_exit(127);  // it ended before the line above
  }
  ::execve(setup.argv[0], setup.argv.data(), environ);
  int failure = errno;
  if (report >= 0) (void)!::write(3, &failure, sizeof failure);
  ::_exit(127);
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Forks and runs the program in the child. Gives 0 once it runs, or the errno of a failed fork
// or exec (the child then reaped).
int start_child(const ChildSetup& setup, pid_t& pid) {
  Pipe report;
  if (!report.open()) return errno;
  pid = ::fork();
  if (pid == 0) become_child(setup, report.write_end);
  if (pid < 0) return errno;
  Pipe::close_fd(report.write_end);
  // The pipe closes at a successful exec; a failed one sends its errno first.
  int failure = 0;
  ssize_t got = 0;
  do {
    got = ::read(report.read_end, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof failure)) return 0;
  reap(pid);
  return failure;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds time_limit, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.start_error = "empty argument vector";
    return result;
  }
  std::vector<std::string> program = argv;
  if (argv.front().find('/') == std::string::npos) {
    auto found = find_on_path(argv.front());
    if (!found) {
      result.start_error = std::strerror(ENOENT);
      return result;
    }
    program.front() = found->string();
  }
  Pipe out, err;
  if (!out.open() || !err.open()) {
    result.start_error = std::strerror(errno);
    return result;
  }

  ChildSetup setup = fresh_child(c_arguments(program));
  if (options.standard_input >= 0) setup.input = options.standard_input;
  setup.output = out.write_end;
  setup.error = err.write_end;
  setup.address_space = options.address_space_limit.value_or(0);
  // This thread waits for the child, so the child can die with the program.
  setup.die_with = ::getpid();
  pid_t pid = -1;
  int spawn_error = start_child(setup, pid);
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
        if (sinks[i]->size() > options.output_limit) result.output_overflow = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
    if (result.output_overflow) break;
  }

  int status = 0;
  if (!result.timed_out && !result.output_overflow) {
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
  if (result.timed_out || result.output_overflow) {
    ::kill(-pid, SIGKILL);
    reap(pid);
    return result;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

namespace {

void reap_in_background(pid_t pid) {
  std::thread([pid] { reap(pid); }).detach();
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

std::string start_failure_text(const std::string& program, int error) {
  return fmt::format("{}: {} (os error {})", program, std::strerror(error), error);
}

}  // namespace

std::optional<std::string> launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    return std::string("no program to start");
  }
  std::vector<char*> c_argv = c_arguments(argv);
  ChildSetup setup = fresh_child(c_argv);
  setup.error = kInherit;
  pid_t pid = 0;
  if (int error = start_child(setup, pid); error != 0) {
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

// The helper between the program and what it watches: it starts the program, waits for it
// until the watch runs out, reports and ends. A program still running is then left to the
// system (it is no longer a child of ours, so nothing of ours waits for it at exit).
[[noreturn]] void watch_in_helper(ChildSetup& setup, int report, int error, long long watch_ms) {
  // Only the two pipes stay open: no socket or file of the program lives on in the helper.
  int report_fd = ::fcntl(report, F_DUPFD, 10);
  int error_fd = ::fcntl(error, F_DUPFD, 10);
  if (report_fd < 0 || error_fd < 0) ::_exit(1);
  ::dup2(report_fd, 3);
  ::dup2(error_fd, 4);
  ::close_range(5, ~0U, 0);
  WatchReport answer;
  setup.error = 4;
  pid_t child = ::fork();
  if (child == 0) become_child(setup, -1);
  int fork_error = errno;
  ::close(4);
  if (child < 0) {
    answer = {WatchReport::ForkFailed, fork_error};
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
  ChildSetup setup = fresh_child(c_arguments(argv));
  pid_t helper = ::fork();
  if (helper == 0) watch_in_helper(setup, report.write_end, err.write_end, watch.count());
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
