/*
 * Spawns a program with posix_spawn, sending its standard output and standard error each to its
 * own pipe. Both pipes are read with poll until each reaches end of file or the deadline passes.
 * The child's environment is this process's own, with the requested variables set or removed. The
 * child is then reaped with wait4, which also yields its peak resident set; on a time-out it is
 * killed and reaped before the exception is thrown.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace veltrane::testing {

namespace {

// Both ends are opened close-on-exec; the dup2 onto descriptors 1 and 2 gives the child copies
// without that flag, so the child keeps only those.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

}  // namespace

std::filesystem::path built_program(const std::string& name) {
  return std::filesystem::path(VELTRANE_BIN_DIR) / name;
}

ProgramResult run_program(const std::vector<std::string>& argv, const RunProgramOptions& options) {
  if (argv.empty()) throw std::runtime_error("run_program: empty argv");
  std::map<std::string, std::string> env;
  // In the sorted map, an entry without '=' is dropped and a later duplicate name replaces an
  // earlier one.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid = 0;
  // argp[0] is used as a path, with no PATH search.
  const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  // The parent's write ends must be closed, so that read returns 0 once the child's copies close;
  // otherwise the loop would run until the time-out.
  out.close_end(1);
  err.close_end(1);

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true, timed_out = false;
  char buf[65536];
  // Both pipes are drained in the same loop, so a child that fills one pipe is not blocked while
  // the other pipe is being read.
  while (out_open || err_open) {
    // Rounded up, so that a wait never ends before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // A pipe already at end of file gets fd -1, which poll ignores.
    pollfd fds[2] = {{out_open ? out.fds[0] : -1, POLLIN, 0},
                     {err_open ? err.fds[0] : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int wstatus = 0;
  struct rusage usage {};
  while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  if (timed_out) throw std::runtime_error(std::string(argv[0]) + " ran past its time-out");
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

}  // namespace veltrane::testing
