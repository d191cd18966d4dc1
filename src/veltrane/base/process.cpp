#include "veltrane/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "veltrane/base/file.h"

extern char** environ;

namespace veltrane::process {

namespace {

using Clock = std::chrono::steady_clock;

// What poll is handed: the time left rounded up to a whole millisecond, so that the wait never
// ends before the deadline (0.7 ms left truncated to 0 would return at once).
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// Reaps the child, waiting for it for as long as the deadline allows; true when it was reaped.
bool reap_until(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) throw_os_error(errno, "");
    if (Clock::now() >= deadline) return false;
    // The child closed its output but has not exited yet: poll gently.
    timespec pause{0, 2 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Spawn attributes and file actions, destroyed on every exit path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw ValueError("empty argument vector");
  const Clock::time_point deadline = Clock::now() + options.timeout;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno, "");
  file::UniqueFd read_end(fds[0]);
  file::UniqueFd write_end(fds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child starts with default signal handling and an empty mask, whatever this process set.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (err != 0) throw_os_error(err, argv[0]);
  ::close(write_end.release());

  RunResult result;
  bool timed_out = false;
  try {
    char buf[65536];
    for (;;) {
      pollfd pfd{read_end.get(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, milliseconds_left(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, "");
      }
      if (ready == 0) {
        // poll may wake a little early; only a deadline that has passed is a time-out.
        if (Clock::now() < deadline) continue;
        timed_out = true;
        break;
      }
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw_os_error(errno, "");
      }
      if (n == 0) break;
      result.output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (!timed_out && reap_until(pid, deadline, status)) {
      result.status = decode_status(status);
      return result;
    }
  } catch (...) {
    kill_and_reap(pid);
    throw;
  }
  kill_and_reap(pid);
  throw TimeoutExpired("'" + argv[0] + "' timed out after " +
                       std::to_string(options.timeout.count()) + " ms");
}

}  // namespace veltrane::process
