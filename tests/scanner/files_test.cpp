/*
 * Exercises three parts of the file scanner. path_key normalises path spellings.
 * scan_files_incremental hashes each path, reuses cached knowledge when the hash matches the prior
 * snapshot and otherwise calls a reader callback. file_summary_reader counts a file's lines and
 * characters. RecordingReader wraps the callback and logs which paths were actually read, so tests
 * can assert both reuse and order. The block-by-block summary in detail::file_summary is compared
 * with whole_text_summary over many block sizes, so that breaks and multi-byte sequences land on
 * block edges.
 */
#include "veltrane/scanner/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/text.h"
#include "veltrane/snapshot.h"

namespace veltrane::scanner {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(PathKey, NormalisesTheWayAPathValueSpellsItself) {
  struct Case {
    const char* raw;
    const char* key;
  };
  // The normalisation is purely lexical. Repeated slashes, "." parts and a trailing slash
  // disappear. ".." stays, because resolving it would need the file system. An empty path or a
  // lone "./" becomes ".".
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a//b.txt", "a/b.txt"},
      {"./a/./b.txt", "a/b.txt"},
      {"a/b/", "a/b"},
      {"a/../b", "a/../b"},
      {"../x", "../x"},
      {"/repo//src/./m.py", "/repo/src/m.py"},
      {"///abs", "/abs"},
      {"/", "/"},
      {".", "."},
      {"", "."},
      {"./", "."},
      {"a/.", "a"},
      {".hidden/.x", ".hidden/.x"},
  };
  // The raw text is quoted in the failure message so that an empty path and "." can be told apart
  // in the output.
  for (const Case& c : cases) EXPECT_EQ(path_key(c.raw), c.key) << '"' << c.raw << '"';
}

// A reader that summarises a file by its content and remembers which paths it was asked for.
struct RecordingReader {
  // Paths the reader was called with, as strings, in call order; the tests compare this with the
  // expected set and order of reads.
  std::vector<std::string> calls;
  // The returned callback captures this, so the RecordingReader must outlive every scan that uses
  // it.
  FileSummaryReader fn() {
    return [this](const fs::path& p) -> Value {
      calls.push_back(p.string());
      std::ifstream in(p);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The summary is the whole content under "read", which keeps freshly read knowledge distinct
      // from the {"cached": true} entries a scan may reuse.
      return {{"read", content}};
    };
  }
};

TEST(ScanFilesIncremental, ReadsOnlyWhatItCannotReuse) {
  TempDir dir;
  fs::path same_cached = dir.write("same_cached.txt", "A");
  fs::path same_uncached = dir.write("same_uncached.txt", "B");
  fs::path changed = dir.write("changed.txt", "C2");
  fs::path fresh = dir.write("fresh.txt", "D");
  fs::path gone = dir / "gone.txt";
  fs::create_directory(dir / "folder");

  // prior plays the hashes from the last scan. The two same_* files match their current content,
  // changed has a stored hash that no file gives, and gone names a file that no longer exists.
  Value prior = Value::object();
  prior[same_cached.string()] = *snapshot::file_hash(same_cached);
  prior[same_uncached.string()] = *snapshot::file_hash(same_uncached);
  prior[changed.string()] = "stale";
  prior[gone.string()] = "whatever";
  // The cache holds knowledge from the last scan. same_uncached has a matching hash but no cache
  // entry, and fresh has a cache entry but no prior hash, so each of them lacks one of the two
  // things reuse needs.
  Value cache = Value::object();
  cache[same_cached.string()] = {{"cached", true}};
  cache[changed.string()] = {{"cached", true}};
  cache[fresh.string()] = {{"cached", true}};
  cache[gone.string()] = {{"cached", true}};

  RecordingReader reader;
  FileScan scan =
      scan_files_incremental({same_cached, same_uncached, changed, fresh, gone, dir / "folder"},
                             prior, reader.fn(), cache);

  // Only same_cached is reused, since reuse needs both a matching prior hash and a cache entry.
  // The reads follow the input order. The missing file and the directory are never handed to the
  // reader.
  EXPECT_EQ(reader.calls,
            (std::vector<std::string>{same_uncached.string(), changed.string(), fresh.string()}));
  Value knowledge = Value::object();
  knowledge[same_cached.string()] = {{"cached", true}};
  knowledge[same_uncached.string()] = {{"read", "B"}};
  knowledge[changed.string()] = {{"read", "C2"}};
  knowledge[fresh.string()] = {{"read", "D"}};
  // The knowledge map holds only the four existing regular files; gone and the folder leave no
  // entry, even though gone had a cache entry.
  EXPECT_EQ(scan.file_knowledge.dump(), knowledge.dump());
  Value hashes = Value::object();
  for (const fs::path& p : {same_cached, same_uncached, changed, fresh})
    hashes[p.string()] = *snapshot::file_hash(p);
  // Every existing regular file gets its current hash, whether its knowledge was reused or read
  // again.
  EXPECT_EQ(scan.file_hashes.dump(), hashes.dump());
}

TEST(ScanFilesIncremental, WithoutACacheEveryReadableFileIsRead) {
  TempDir dir;
  fs::path a = dir.write("a.txt", "a");
  fs::path b = dir.write("b.txt", "b");
  Value prior = Value::object();
  prior[a.string()] = *snapshot::file_hash(a);
  prior[b.string()] = *snapshot::file_hash(b);
  // A null cache and an empty object act alike. Nothing can be reused, so both files are read even
  // though their prior hashes match. The hash map still equals prior because neither file changed.
  for (const Value& cache : {Value(nullptr), Value::object()}) {
    RecordingReader reader;
    FileScan scan = scan_files_incremental({a, b}, prior, reader.fn(), cache);
    EXPECT_EQ(reader.calls, (std::vector<std::string>{a.string(), b.string()})) << cache.dump();
    EXPECT_EQ(scan.file_hashes, prior);
  }
}

TEST(ScanFilesIncremental, KeysAndReaderPathsAreNormalised) {
  TempDir dir;
  dir.write("src/m.py", "print(1)\n");
  const std::string root = dir.path().string();
  const std::string key = root + "/src/m.py";
  RecordingReader reader;
  // Two spellings of one file, one with a double slash and a "." part, the other with a trailing
  // slash. Both normalise to key, and the reader receives the normalised path, not the raw text.
  FileScan scan = scan_files_incremental({root + "//src/./m.py", root + "/src/m.py/"},
                                         Value::object(), reader.fn());
  // Both spellings are one key; the later occurrence replaces the earlier entries in place.
  EXPECT_EQ(reader.calls, (std::vector<std::string>{key, key}));
  // ASSERT stops the test here if the sizes differ, so contains() below is only checked against a
  // single-entry map.
  ASSERT_EQ(scan.file_hashes.size(), 1u);
  EXPECT_TRUE(scan.file_hashes.contains(key));
  EXPECT_EQ(scan.file_knowledge.size(), 1u);
}

TEST(ScanFilesIncremental, ReaderErrorsEndTheScan) {
  TempDir dir;
  fs::path a = dir.write("a.txt", "a");
  // The reader's exception is not caught or turned into empty knowledge; it leaves
  // scan_files_incremental unchanged in type.
  auto failing = [](const fs::path&) -> Value { throw ValueError("reader broke"); };
  EXPECT_THROW(scan_files_incremental({a}, Value::object(), failing), ValueError);
}

// Files are hashed side by side, but what the caller sees is the scan one file after the other:
// reader calls in path order, and a hashing error raised after the files before it were read.
TEST(ScanFilesIncremental, ManyFilesReadInOrderAndTheFirstErrorEndsTheScan) {
  TempDir dir;
  std::vector<fs::path> paths;
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    // File i holds i * 700 bytes, from empty up to 139,300 bytes, so the hashing work differs
    // widely from file to file while the reads must still come in path order.
    paths.push_back(dir.write("f" + std::to_string(i) + ".txt", std::string(i * 700, 'x')));
    keys.push_back(paths.back().string());
  }
  RecordingReader reader;
  FileScan scan = scan_files_incremental(paths, Value::object(), reader.fn());
  EXPECT_EQ(reader.calls, keys);
  ASSERT_EQ(scan.file_hashes.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(scan.file_hashes[keys[i]], *snapshot::file_hash(paths[i]));
  }

  // A symbolic link to itself cannot be opened, and that is no "unreadable file".
  const fs::path loop = dir.path() / "f100.txt";
  // f100 is replaced by a link that points at itself. Opening it fails, and the scan must report
  // that as an OSError, not treat the file as missing.
  fs::remove(loop);
  fs::create_symlink(loop, loop);
  RecordingReader partial;
  EXPECT_THROW(scan_files_incremental(paths, Value::object(), partial.fn()), OSError);
  // f0 to f99 come before f100 in paths, so exactly those 100 files were read before the error
  // ended the scan.
  EXPECT_EQ(partial.calls, std::vector<std::string>(keys.begin(), keys.begin() + 100));
}

TEST(FileSummaryReader, CountsLinesAtEveryLineBreakAndLengthInCharacters) {
  struct Case {
    const char* name;
    std::string content;
    std::int64_t lines;
    std::int64_t chars;
  };
  // The "bytes" field holds a character count. The multi-byte case is 11 bytes long but counts 6.
  // Every listed break starts a line and a final break adds none, so "a\nb\n" gives 2 lines and 4
  // characters. One undecodable byte anywhere turns the whole summary into zeros.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"final break starts no line", "a\nb\n", 2, 4},
      {"no final break", "a\nb", 2, 3},
      {"blank lines", "\n\n", 2, 2},
      {"CR LF is one break and one character", "a\r\nb\r\n", 2, 4},
      {"lone CR", "a\rb", 2, 3},
      {"VT FF and separators",
       "a\x0b"
       "b\x0c"
       "c\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       6, 11},
      {"NEL",
       "a\xc2\x85"
       "b",
       2, 3},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       3, 5},
      {"multi-byte characters", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\n", 1, 6},
      {"undecodable counts as empty", "ok\n\xff\n", 0, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    fs::path p = dir.write("f.txt", c.content);
    Value summary = file_summary_reader(p);
    EXPECT_EQ(summary.dump(), Value({{"lines", c.lines}, {"bytes", c.chars}}).dump()) << c.name;
  }
}

// The summary of the whole text as the reader once took it: read whole, then counted.
Value whole_text_summary(const fs::path& path) {
  // The reference path reads the whole text first and counts afterwards, with the same
  // Unicode-aware line split and character length that the block reader has to reproduce.
  const std::string text = file::read_text_or_empty(path);
  return Value({{"lines", static_cast<std::int64_t>(text::split_lines_unicode(text).size())},
                {"bytes", static_cast<std::int64_t>(text::length(text))}});
}

// Read a few bytes at a time, a CR LF, a multi-byte break or character, or a sequence cut short
// by the end of the file lands on every block edge.
TEST(FileSummaryReader, ReadInBlocksAgreesWithTheWholeText) {
  // Each input puts a break, a neighbouring character or a bad or cut-off sequence where small
  // blocks will split it. For invalid input, all that is required is agreement with the whole-text
  // result, whatever that result is.
  std::vector<std::string> inputs = {
      "\r",
      "\r\n",
      "a\r\nb\r\nc",
      "\r\r\n\r",
      "ab\r",
      "x\xC2\x85",
      "x\xC2\x85y\xE2\x80\xA8z\xE2\x80\xA9",
      "\xE2\x80\x80\xE2\x80\xAF\xC2\xA0\n",  // neighbours of the breaks, not breaks
      "\xF0\x9F\x98\x80\r\n\xF0\x9F\x98\x80",
      "\x0B\x0C\x1C\x1D\x1E\x1F",
      std::string("nul\0\n\0", 7),
      "cut short \xE2\x82",
      "cut short \xF0\x9F\x98",
      "cut short \xC2",
      "cut short \xE2\x80",
      "bad \xFF middle\n",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "bad continuation \xE2\x82(",
  };
  // Mixtures of the same pieces, from a fixed seed.
  const char* const atoms[] = {"a", "\r", "\n", "\r\n", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\x80",
                               "\xC3\xA9", "\xF0\x9F\x98\x80", "\x0C", " "};
  std::uint32_t seed = 7;
  for (int i = 0; i < 40; ++i) {
    std::string mix;
    for (int k = 0; k < 24; ++k) {
      // A fixed linear congruential step, so every run builds the same 40 mixtures of 24 atoms.
      seed = seed * 1103515245 + 12345;
      // Bits 16 and up choose the atom, because the low bits of this step repeat with a short
      // period.
      mix += atoms[(seed >> 16) % std::size(atoms)];
    }
    inputs.push_back(mix);
  }
  TempDir dir;
  for (const std::string& content : inputs) {
    const fs::path p = dir.write("f.txt", content);
    const std::string expected = whole_text_summary(p).dump();
    // Sizes 1 to 5 and 7 split sequences of up to four bytes, and CR LF pairs, at many different
    // offsets; 64 covers the common case with few edges.
    for (const std::size_t block : {1, 2, 3, 4, 5, 7, 64}) {
      EXPECT_EQ(detail::file_summary(p, block).dump(), expected)
          << ::testing::PrintToString(content) << " block " << block;
    }
  }
}

// A missing file and a directory both read as empty text, whereas a file that exists but cannot be
// opened raises PermissionError.
TEST(FileSummaryReader, MissingFileAndDirectoryAreEmptyText) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  const std::string empty = R"({"lines":0,"bytes":0})";
  EXPECT_EQ(file_summary_reader(dir / "missing").dump(), empty);
  EXPECT_EQ(file_summary_reader(dir / "sub").dump(), empty);
  // root bypasses file permissions, so the locked-file check only runs for other users; owner
  // access is restored afterwards.
  if (geteuid() != 0) {
    fs::path locked = dir.write("locked.txt", "x");
    fs::permissions(locked, fs::perms::none);
    EXPECT_THROW(file_summary_reader(locked), PermissionError);
    fs::permissions(locked, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace veltrane::scanner
