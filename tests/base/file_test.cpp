#include "veltrane/base/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"

namespace veltrane::file {
namespace {

using veltrane::testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sets the umask for one test and restores it afterwards.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReadBytes, ReadsEveryByte) {
  TempDir dir;
  std::string binary("a\0b\r\n\xff\xfe", 7);
  std::string big(300000, 'q');
  big[123456] = '\0';
  for (const std::string& content : {std::string(), binary, big}) {
    auto p = dir.write("f.bin", content);
    EXPECT_EQ(read_bytes(p), content);
    EXPECT_EQ(read_bytes_if_exists(p), content);
  }
}

TEST(ReadBytes, ThreadsReadLargeFilesInStretchesWhole) {
  TempDir dir;
  // Sizes around the stretch boundaries, with every byte value at a position of its own.
  for (std::size_t size :
       {std::size_t{3} << 20, (std::size_t{9} << 20) + 7, std::size_t{4} << 20}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 11));
    auto p = dir.write("large.bin", content);
    for (std::size_t threads : {1, 2, 4, 16}) {
      EXPECT_EQ(read_bytes(p, {.threads = threads}), content) << size << " " << threads;
      EXPECT_EQ(read_bytes_if_exists(p, {.threads = threads}), content) << size << " " << threads;
    }
  }
  EXPECT_EQ(read_bytes_if_exists(dir / "missing", {.threads = 4}), std::nullopt);
  fs::create_directory(dir / "sub");
  EXPECT_THROW(read_bytes(dir / "sub", {.threads = 4}), IsADirectoryError);
}

TEST(ReadBytes, FailuresHaveTheirOwnTypes) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  auto missing = dir / "missing.txt";
  auto file = dir.write("plain", "x");

  try {
    read_bytes(missing);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.type_name(), "FileNotFoundError");
    EXPECT_EQ(e.errno_value(), ENOENT);
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + missing.string() + "'");
  }
  try {
    read_bytes(dir / "sub");
    FAIL() << "no error";
  } catch (const IsADirectoryError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + (dir / "sub").string() + "'");
  }
  // A path through a regular file is neither missing nor a directory.
  try {
    read_bytes(file / "child");
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_STREQ(e.type_name(), "OSError");
    EXPECT_EQ(e.errno_value(), ENOTDIR);
  }

  EXPECT_EQ(read_bytes_if_exists(missing), std::nullopt);
  EXPECT_THROW(read_bytes_if_exists(dir / "sub"), IsADirectoryError);
}

// The file's lines through the reader, read `block` bytes at a time.
std::vector<std::string> read_lines(const fs::path& path, text::LineBreaks breaks,
                                    std::size_t block) {
  std::vector<std::string> out;
  LineReader reader(path, {.breaks = breaks, .block = block});
  while (const std::optional<std::string_view> line = reader.next()) out.emplace_back(*line);
  EXPECT_EQ(reader.next(), std::nullopt);
  return out;
}

std::vector<std::string> owned(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// Whatever the size of the reads, the lines are those the split functions find in the whole file:
// a CR LF, U+0085, U+2028 or U+2029 split between two reads is still one break.
TEST(LineReader, LinesAreThoseOfTheWholeFileWhateverTheBlock) {
  TempDir dir;
  const std::string inputs[] = {
      "",
      "a",
      "a\n",
      "\n",
      "x\n\n",
      "a\r\nb\rc\n\r",
      "\r\r\n",
      "a\r",
      "\r",
      "\n\r\n\n",
      "a\x0B" "b\x0C" "c\x1C" "d\x1D" "e\x1E" "f\x1Fg",
      "x\xC2\x85y\xE2\x80\xA8z\xE2\x80\xA9w",
      "\xC2\xA0\xE2\x80\xAF\xE2\x80\xA7\xE2\x82\xAC",
      "end\xE2\x80\xA9",
      "end\xC2\x85",
      // Cut short or not UTF-8: the bytes are split as they are.
      "a\xE2\x80",
      "a\xE2",
      "a\xC2",
      "\xE2\x80\r\n\xC2\n\xFF\xFE\r",
      std::string("nul\0inside\n", 12),
      "long " + std::string(5000, 'x') + "\r\n" + std::string(9000, 'y') + "\rshort\n",
  };
  for (const std::string& bytes : inputs) {
    const fs::path path = dir.write("lines.txt", bytes);
    for (const std::size_t block : {1, 2, 3, 4, 7, 4096, 1 << 18}) {
      SCOPED_TRACE(::testing::PrintToString(bytes.substr(0, 40)) + " block " +
                   std::to_string(block));
      EXPECT_EQ(read_lines(path, text::LineBreaks::kText, block), owned(text::split_lines(bytes)));
      EXPECT_EQ(read_lines(path, text::LineBreaks::kUnicode, block),
                owned(text::split_lines_unicode(bytes)));
    }
  }
}

// Known lines for every kind of line end, through split_lines and through the reader at blocks
// from one byte up, which put each CR at the end of some read, before its LF or not. The reader
// remembers where it has found no LF or no CR; text that switches kind after a while, and lines
// longer than a block, check that memory against the bytes that later reads bring.
TEST(LineReader, EveryKindOfLineEndGivesTheSameLines) {
  TempDir dir;
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"a\rbb\rccc\r", {"a", "bb", "ccc"}},
      {"\r\r\r", {"", "", ""}},
      {"a\nbb\nccc", {"a", "bb", "ccc"}},
      {"a\r\nbb\r\n\r\nccc\r\n", {"a", "bb", "", "ccc"}},
      {"a\rb\nc\r\nd\n\re\r\r\nf", {"a", "b", "c", "d", "", "e", "", "f"}},
      {"a\r\nb\r", {"a", "b"}},
      {"a\r\r", {"a", ""}},
      {"\r", {""}},
      {"abc\r\ndef\rghi\r", {"abc", "def", "ghi"}},
      {"a\rb\rc\rd\ne\n", {"a", "b", "c", "d", "e"}},
      {"a\nb\nc\nd\re\r", {"a", "b", "c", "d", "e"}},
  };
  // Runs of 20 lines of each kind, 0 to 40 bytes long.
  Case& runs = cases.emplace_back();
  const char* const ends[] = {"\r", "\n", "\r\n"};
  for (int i = 0; i < 300; ++i) {
    runs.lines.emplace_back(i * 7 % 41, static_cast<char>('a' + i % 26));
    runs.bytes += runs.lines.back() + ends[i / 20 % 3];
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(0, 40)));
    EXPECT_EQ(owned(text::split_lines(c.bytes)), c.lines);
    const fs::path path = dir.write("lines.txt", c.bytes);
    for (const std::size_t block : {1, 2, 3, 4, 5, 7, 16, 1 << 18}) {
      EXPECT_EQ(read_lines(path, text::LineBreaks::kText, block), c.lines) << "block " << block;
      EXPECT_EQ(read_lines(path, text::LineBreaks::kUnicode, block), c.lines) << "block " << block;
    }
  }
}

// Millions of lines ending in CR alone, with the default block and with one that holds the whole
// file: each line costs its own length, not a search of the rest of the block for an LF (which
// made the whole-file block take many minutes).
TEST(LineReader, MillionsOfLinesEndingInCrAlone) {
  TempDir dir;
  constexpr std::size_t kLines = 6'000'000;
  auto line_at = [](std::size_t i) {
    return std::string(1 + i % 7, static_cast<char>('a' + i % 26));
  };
  std::string bytes;
  bytes.reserve(kLines * 5);
  for (std::size_t i = 0; i < kLines; ++i) bytes.append(line_at(i)).push_back('\r');
  const fs::path path = dir.write("cr.txt", bytes);
  for (const std::size_t block : {LineReaderOptions{}.block, bytes.size()}) {
    LineReader reader(path, {.block = block});
    std::size_t count = 0;
    std::size_t wrong = 0;  // lines that differ from line_at
    std::string last;
    while (const std::optional<std::string_view> line = reader.next()) {
      wrong += *line != line_at(count);
      if (++count == kLines) last = *line;
    }
    EXPECT_EQ(count, kLines) << "block " << block;
    EXPECT_EQ(wrong, 0u) << "block " << block;
    EXPECT_EQ(last, "ffffff") << "block " << block;
  }
}

TEST(LineReader, OpensAsOpenRegularDoes) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(LineReader{dir / "missing"}, FileNotFoundError);
  EXPECT_THROW(LineReader{dir / "sub"}, IsADirectoryError);
  EXPECT_THROW(LineReader{fifo}, NotRegularFileError);
}

TEST(ReadRange, GivesTheBytesAtAnOffsetAndStopsAtTheEnd) {
  TempDir dir;
  const fs::path path = dir.write("f", "0123456789");
  const UniqueFd fd = open_regular(path);
  EXPECT_EQ(read_range(fd.get(), 3, 4, path), "3456");
  EXPECT_EQ(read_range(fd.get(), 8, 5, path), "89");
  EXPECT_EQ(read_range(fd.get(), 12, 5, path), "");
}

TEST(CheckPath, PathHoldingANulFailsInsteadOfReachingTheFileBeforeIt) {
  TempDir dir;
  const auto before = dir.write("a", "the file before the NUL");
  const fs::path nul = dir.path().string() + std::string("/a\0b", 4);
  try {
    read_bytes(nul);
    FAIL() << "read the file before the NUL";
  } catch (const OSError& e) {
    EXPECT_STREQ(e.type_name(), "OSError");
    EXPECT_EQ(e.errno_value(), EINVAL);
    EXPECT_EQ(std::string(e.what()),
              "[Errno 22] Invalid argument: '" + dir.path().string() + "/a\\x00b'");
  }
  EXPECT_THROW(read_bytes_if_exists(nul), OSError);
  EXPECT_THROW(append_once(nul, "x"), OSError);
  EXPECT_THROW(replace_atomically(nul, "x"), OSError);
  EXPECT_EQ(read_bytes(before), "the file before the NUL");
  EXPECT_NO_THROW(check_path(before));
}

TEST(ReadBytes, UnreadableFileIsPermissionError) {
  TempDir dir;
  auto p = dir.write("secret", "x");
  fs::permissions(p, fs::perms::none);
  auto check = [&] {
    try {
      read_bytes(p);
    } catch (const PermissionError& e) {
      return e.errno_value() == EACCES;
    } catch (...) {
    }
    return false;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
  } else {
    // Root reads anything, so the check runs in a child that gives up its privileges.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && check();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  fs::permissions(p, fs::perms::owner_all);
}

TEST(ReplaceAtomically, WritesNewAndReplacesOldContent) {
  TempDir dir;
  auto target = dir / "state.json";
  replace_atomically(target, "first");
  EXPECT_EQ(dir.read("state.json"), "first");
  replace_atomically(target, std::string(200000, 'z'));
  EXPECT_EQ(dir.read("state.json"), std::string(200000, 'z'));
  replace_atomically(target, "");
  EXPECT_EQ(dir.read("state.json"), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// A mode that is given holds whatever the umask; without one the umask decides, for a file that
// replaces another (whatever that one's mode) as for a new one.
TEST(ReplaceAtomically, GivenModeOrTheUmasksMode) {
  struct Case {
    mode_t umask;
    std::optional<unsigned> mode;
    unsigned want;
  } cases[] = {
      {077, 0644, 0644}, {077, 0600, 0600}, {0, 0664, 0664}, {022, 0600, 0600}, {077, {}, 0600},
      {027, {}, 0640},   {022, {}, 0644},   {002, {}, 0664}, {0, {}, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
    TempDir dir;
    ScopedUmask mask(c.umask);
    replace_atomically(dir / "new", "x", {.mode = c.mode});
    EXPECT_EQ(mode_of(dir / "new"), c.want);
    for (const mode_t old : {0600, 0666}) {
      dir.write("old", "y");
      ASSERT_EQ(::chmod((dir / "old").c_str(), old), 0);
      replace_atomically(dir / "old", "x", {.mode = c.mode});
      EXPECT_EQ(mode_of(dir / "old"), c.want) << "over " << std::oct << old;
    }
  }
}

TEST(ReplaceAtomically, TempFileSitsBesideTargetWithSuffix) {
  TempDir dir;
  std::vector<std::string> seen;
  auto target = dir / "snapshot.json";
  replace_atomically(target, "data",
                     {.temp_suffix = ".part", .before_step = [&](std::string_view step) {
                        if (step == "fsync") seen = names_in(dir.path());
                      }});
  ASSERT_EQ(seen.size(), 1u);
  // The name cannot match a reader's "*.json" glob.
  EXPECT_TRUE(seen[0].starts_with("snapshot.json.")) << seen[0];
  EXPECT_TRUE(seen[0].ends_with(".part")) << seen[0];
  EXPECT_GT(seen[0].size(), std::string("snapshot.json..part").size());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"snapshot.json"});
}

TEST(ReplaceAtomically, FailureAtAnyStepKeepsOldContentAndNoTemp) {
  const std::vector<std::string> steps = {"create", "write", "flush", "fsync", "rename"};
  for (const auto& failing : steps) {
    TempDir dir;
    auto target = dir.write("state.json", "old");
    std::vector<std::string> called;
    try {
      replace_atomically(target, "new", {.before_step = [&](std::string_view step) {
                           called.emplace_back(step);
                           if (step == failing) throw std::runtime_error("boom");
                         }});
      ADD_FAILURE() << "no error at " << failing;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom") << failing;
    }
    EXPECT_EQ(called.back(), failing);
    EXPECT_EQ(dir.read("state.json"), "old") << failing;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"}) << failing;
  }

  // Steps come in order when nothing fails.
  TempDir dir;
  std::vector<std::string> called;
  replace_atomically(dir / "f", "x",
                     {.before_step = [&](std::string_view s) { called.emplace_back(s); }});
  EXPECT_EQ(called, steps);
}

TEST(ReplaceAtomically, RealFailuresCleanUp) {
  TempDir dir;
  // Renaming a file over a directory fails after everything was written.
  fs::create_directory(dir / "taken");
  EXPECT_THROW(replace_atomically(dir / "taken", "x"), IsADirectoryError);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

  // A missing directory fails at the exclusive create.
  EXPECT_THROW(replace_atomically(dir / "nope" / "f", "x"), FileNotFoundError);
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

// Lowers the file-size limit so that a write past it comes back short.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(AppendOnce, AppendsAndCreates) {
  TempDir dir;
  auto p = dir / "ledger.jsonl";
  {
    ScopedUmask mask(027);
    append_once(p, "{\"a\": 1}\n");
  }
  append_once(p, "");
  append_once(p, "{\"b\": 2}\n");
  EXPECT_EQ(dir.read("ledger.jsonl"), "{\"a\": 1}\n{\"b\": 2}\n");
  EXPECT_EQ(mode_of(p), 0640u);  // created under the umask, then left as it is
  EXPECT_THROW(append_once(dir / "missing" / "x", "y"), FileNotFoundError);
  EXPECT_THROW(append_once(dir.path(), "y"), IsADirectoryError);
}

TEST(AppendOnce, EndsATornLastLineFirst) {
  TempDir dir;
  const AppendOptions opts{.sync = true, .end_torn_line = true};
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "{\"b\": 2}\n"},                            // new file
      {"{\"a\": 1}\n", "{\"a\": 1}\n{\"b\": 2}\n"},    // whole last line: untouched
      {"{\"a\": 1", "{\"a\": 1\n{\"b\": 2}\n"},        // torn: ended first
      {"{\"a\": 1}\r", "{\"a\": 1}\r\n{\"b\": 2}\n"},  // CR completed to CR LF
  };
  for (const Case& c : cases) {
    auto p = dir / "ledger.jsonl";
    std::filesystem::remove(p);
    if (*c.before) dir.write("ledger.jsonl", c.before);
    append_once(p, "{\"b\": 2}\n", opts);
    EXPECT_EQ(dir.read("ledger.jsonl"), c.after) << c.before;
  }
  // Without the option the bytes are appended as they are.
  auto p = dir.write("plain.jsonl", "torn");
  append_once(p, "x\n");
  EXPECT_EQ(dir.read("plain.jsonl"), "tornx\n");
}

TEST(AppendOnce, ShortWriteIsAnError) {
  TempDir dir;
  auto p = dir.write("ledger.jsonl", "12345");
  {
    ScopedFileSizeLimit limit(10);
    try {
      append_once(p, "abcdefghij");
      FAIL() << "no error";
    } catch (const OSError& e) {
      EXPECT_STREQ(e.type_name(), "OSError");
      EXPECT_EQ(std::string(e.what()),
                "short write: 5 of 10 bytes written to '" + p.string() + "'");
    }
    // At the limit the write fails outright.
    EXPECT_THROW(append_once(p, "k"), OSError);
  }
}

TEST(WriteWhole, TruncatesAndCreates) {
  TempDir dir;
  auto p = dir.write("report.md", std::string(1000, 'o'));
  write_whole(p, "short");
  EXPECT_EQ(dir.read("report.md"), "short");
  write_whole(dir / "new.md", "");
  EXPECT_EQ(dir.read("new.md"), "");
  EXPECT_THROW(write_whole(dir / "missing" / "x", "y"), FileNotFoundError);
  EXPECT_THROW(write_whole(dir.path(), "y"), IsADirectoryError);
}

TEST(MakeDirectories, CreatesParentsAndReportsBlockers) {
  TempDir dir;
  make_directories(dir / "a/b/c");
  make_directories(dir / "a/b/c");  // already there
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  dir.write("file", "x");
  try {
    make_directories(dir / "file/sub");
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "file/sub").string()), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace veltrane::file
