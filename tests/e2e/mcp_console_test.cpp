// Runs the built `veltrane.mcp` over pipes, as an MCP client would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/base/json.h"
#include "veltrane/base/text.h"

// Declared so posix_spawn can hand the child the test's own environment.
extern char** environ;

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using veltrane::testing::TempDir;

// Built at compile time from VELTRANE_BIN_DIR; it is both the program spawned and the child's
// argv[0].
const std::string kBinary = VELTRANE_BIN_DIR "/veltrane.mcp";

// The console as a child process with its three standard streams on pipes.
class Console {
 public:
  // Spawns the console with stdin, stdout and stderr on three pipes, and throws if a pipe or the
  // spawn fails. The parent keeps only the write end of stdin and the read ends of the two
  // outputs.
  explicit Console(const std::vector<std::string>& args) {
    ::signal(SIGPIPE, SIG_IGN);  // a console that ended early must fail the test, not kill it
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added: the dup2 calls must come before the closes below, or
    // closing in[0] first would leave nothing to duplicate onto fd 0.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child closes all six originals once fds 0 to 2 hold copies. A stray copy of in[1] in the
    // child would keep its stdin open after finish() closes the parent's end, so it would never
    // see end of input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<std::string> all{kBinary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // a.data() gives the mutable char* that argv needs; `all` outlives the posix_spawn call, so
    // the pointers stay valid.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn reports failure through its return value, not errno.
    const int rc = posix_spawn(&pid_, kBinary.c_str(), &actions, nullptr, argv.data(), environ);
    // The child-side ends are closed whether or not the spawn succeeded. If the parent kept out[1]
    // or err[1], reads would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + kBinary);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // Kills and reaps the child only if finish() has not already reaped it (finish sets pid_ to -1),
  // then closes every descriptor still open (not -1).
  ~Console() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Requests are newline-delimited. A short or failed write throws; with SIGPIPE ignored, writing
  // to a child that has exited returns -1 and lands here.
  void send(const std::string& line) {
    const std::string data = line + "\n";
    if (::write(in_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      throw std::runtime_error("write");
    }
  }

  // The next line of standard output, without waiting for the end of input.
  std::string read_line() {
    // Bytes after the first newline stay in out_buf_ for the next call. For example, a buffer
    // "a\nb" returns "a" and keeps "b". If stdout ends with no newline, the partial text goes into
    // the exception message.
    while (true) {
      const auto nl = out_buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      if (!pump(true)) throw std::runtime_error("end of output before a line: " + out_buf_);
    }
  }

  // status is the exit code, or 128 plus the signal number when a signal ended the child, so
  // SIGKILL gives 137. out holds only the stdout bytes that read_line did not consume.
  struct Finished {
    int status;
    std::string out, err;
  };
  // Closes standard input, reads both outputs to their end and reaps the child.
  Finished finish() {
    ::close(in_);
    in_ = -1;
    // Both pipes are drained to end of file before waitpid, so a child blocked on a full stderr or
    // stdout pipe cannot stall the reap.
    while (pump(false)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out_buf_, err_buf_};
  }

 private:
  // Reads whatever is ready on either output (waiting up to 30 s); false once both have ended,
  // or, when `stdout_only`, once standard output has.
  bool pump(bool stdout_only) {
    std::vector<pollfd> fds;
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    // With stdout_only set, this returns false as soon as stdout has closed, even if stderr is
    // still open.
    if (fds.empty() || (stdout_only && out_ < 0)) return false;
    if (::poll(fds.data(), fds.size(), 30000) <= 0) throw std::runtime_error("console hangs");
    for (const auto& p : fds) {
      // POLLHUP and POLLERR count as ready because at end of input poll may report only POLLHUP;
      // the read then returns 0 and the descriptor is closed.
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      // On EINTR nothing is read or closed; the next pump polls again.
      if (n < 0 && errno == EINTR) continue;
      // Picks the member descriptor and buffer by comparing with p.fd, so closing one stream sets
      // that member to -1 and pump drops it from later polls.
      int& fd = p.fd == out_ ? out_ : err_;
      std::string& into = p.fd == out_ ? out_buf_ : err_buf_;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        into.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  // -1 marks a child already reaped, or not started, and a descriptor that is closed.
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  // err_buf_ gathers all of stderr; out_buf_ holds stdout not yet returned as a line.
  std::string out_buf_, err_buf_;
};

// Copies the fixture repository into the temporary directory and writes a config whose repo_root
// points at the copy. json::dumps quotes the path as a string, and the returned path comes from
// dir.write.
fs::path fixture_config(const TempDir& dir) {
  fs::copy(VELTRANE_FIXTURES_DIR "/mcp/repo", dir / "repo", fs::copy_options::recursive);
  return dir.write("veltrane.toml", "repo_root = " + json::dumps((dir / "repo").string()) + "\n");
}

Value result_of(const std::string& line) { return json::loads(line); }

// A single console serves many requests in a row. Each answer must be read before the next send,
// because read_line takes the next stdout line in order.
TEST(McpConsole, ServesASessionOverPipesAndEndsAtEndOfInput) {
  TempDir dir;
  Console console({"--config", fixture_config(dir).string()});
  // Each request is answered as it comes, before the input ends.
  console.send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  const Value init = result_of(console.read_line());
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "veltrane");
  // A notification has no id and gets no reply. Otherwise the next read_line would get that reply
  // instead of the parse error.
  console.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  console.send("this is not json");
  // -32700 is the JSON-RPC parse error, sent for a line that is not JSON.
  EXPECT_EQ(result_of(console.read_line())["error"]["code"], -32700);
  console.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(result_of(console.read_line())["result"], Value::object());
  console.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(result_of(console.read_line())["result"]["tools"].size(), 7u);
  console.send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"veltrane_acknowledge","arguments":{"slug":"feed_gap","reason":"seen"}}})");
  // A refused tool call comes back as a normal result with isError set and the error name leading
  // the text, not as a JSON-RPC error.
  const Value refused = result_of(console.read_line())["result"];
  EXPECT_EQ(refused["isError"], true);
  EXPECT_TRUE(text::starts_with(refused["content"][0]["text"].get<std::string>(),
                                "P0NotDismissableError: "));
  console.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})");
  // An unknown tool name is rejected with -32602 (invalid params), while the unhandled shutdown
  // method below gets -32601 (method not found).
  EXPECT_EQ(result_of(console.read_line())["error"]["code"], -32602);
  console.send(R"({"jsonrpc":"2.0","id":5,"method":"shutdown"})");
  EXPECT_EQ(result_of(console.read_line())["error"]["code"], -32601);
  console.send(
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"veltrane_open_items"}})");
  const Value items = result_of(console.read_line())["result"];
  EXPECT_EQ(items["structuredContent"]["result"][0]["slug"], "feed_gap");

  // End of input alone ends the session with status 0.
  const auto done = console.finish();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "");  // every answer was read above: nothing else on standard output
  EXPECT_NE(done.err.find(" INFO veltrane.ledger: KORVO_LEDGER resolve audit"), std::string::npos);
}

// No request is ever sent: finish() closes stdin at once, so each case shows only how argument
// parsing or start-up ends.
TEST(McpConsole, CommandLineAndStartUpFailures) {
  TempDir dir;
  const std::string config = fixture_config(dir).string();
  dir.write("bad.toml", "repo_root = [\n");
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: any non-zero status
    std::string out_starts, err_has;
  } cases[] = {
      {{"--help"}, 0, "usage: veltrane.mcp [-h] --config CONFIG", ""},
      {{}, 2, "", "error: the following arguments are required: --config"},
      {{"--config"}, 2, "", "error: argument --config: expected one argument"},
      {{"--config", config, "extra"}, 2, "", "unrecognized arguments: extra"},
      {{"--config", (dir / "missing.toml").string()}, -1, "", "FileNotFoundError"},
      {{"--config", (dir / "bad.toml").string()}, -1, "", "TOMLDecodeError"},
  };
  for (const auto& c : cases) {
    Console console(c.args);
    const auto done = console.finish();
    // The label names the first and last argument, or "(none)", so a failing case can be told
    // apart.
    const std::string label = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
    if (c.status < 0) {
      EXPECT_NE(done.status, 0) << label;
    } else {
      EXPECT_EQ(done.status, c.status) << label;
    }
    if (c.out_starts.empty()) {
      EXPECT_EQ(done.out, "") << label;
    } else {
      EXPECT_TRUE(text::starts_with(done.out, c.out_starts)) << label << ": " << done.out;
    }
    // An empty err_has always passes, since find("") returns 0.
    EXPECT_NE(done.err.find(c.err_has), std::string::npos) << label << ": " << done.err;
  }
}

// Lower-case, upper-case and a "verbose" name are all accepted with status 0. debug, verbose and
// INFO let INFO lines from veltrane.ledger reach stderr; warning hides them.
TEST(McpConsole, LogLevelByName) {
  TempDir dir;
  const std::string config = fixture_config(dir).string();
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"veltrane_digest"}})";
  struct Case {
    std::string level;
    bool info_shown;
  } cases[] = {{"debug", true}, {"verbose", true}, {"INFO", true}, {"warning", false}};
  for (const auto& c : cases) {
    Console console({"--config", config, "--log-level", c.level});
    console.send(call);
    const auto done = console.finish();
    EXPECT_EQ(done.status, 0) << c.level;
    // Exactly one request was sent, so all of stdout is its single answer.
    EXPECT_EQ(result_of(done.out)["result"]["isError"], false) << c.level;
    EXPECT_EQ(done.err.find(" INFO veltrane.ledger: ") != std::string::npos, c.info_shown)
        << c.level << ": " << done.err;
  }
}

}  // namespace
}  // namespace veltrane
