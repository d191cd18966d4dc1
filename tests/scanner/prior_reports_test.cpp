#include "veltrane/scanner/prior_reports.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/text.h"
#include "veltrane/report.h"

namespace veltrane::scanner {
namespace {

namespace fs = std::filesystem;
using veltrane::testing::TempDir;

// A report as the scan cycle writes it: header, body, and the name's date and period as its
// as_of and period so each header says which file it came from.
std::string report_text(const std::string& name, const Value& diagnoses = Value::array()) {
  return report::format_metadata_header({.as_of = name,
                                         .period = "p",
                                         .diagnoses = diagnoses,
                                         .priorities = Value::object()}) +
         "\n\n# Veltrane Report\n";
}

std::vector<std::string> sources(const std::vector<Value>& metas) {
  std::vector<std::string> out;
  for (const Value& m : metas) out.push_back(m.at("as_of").get<std::string>());
  return out;
}

TEST(ReadPriorReports, MissingDirectoryGivesEmptyList) {
  TempDir tmp;
  EXPECT_TRUE(read_prior_reports(tmp / "briefs/korvo").empty());
  tmp.write("plain-file", "x");
  EXPECT_TRUE(read_prior_reports(tmp / "plain-file").empty());
}

TEST(ReadPriorReports, FolderThatCannotBeListedIsRaised) {
  TempDir tmp;
  tmp.write("2025-03-02-daily.md", report_text("2025-03-02-daily.md"));
  EXPECT_THROW(read_prior_reports(tmp.path().string() + std::string("\0/x", 3)), OSError);

  // No descriptor left to open the folder with.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit tight = old;
  tight.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  // Nothing that may need a descriptor (a sanitizer's checks included) runs before they are
  // given back.
  std::optional<int> err;
  try {
    read_prior_reports(tmp.path());
  } catch (const OSError& e) {
    err = e.errno_value();
  }
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(err, EMFILE);
  EXPECT_EQ(read_prior_reports(tmp.path()).size(), 1u);
}

TEST(ReadPriorReports, NewestFirstAndLimitedBeforeReading) {
  TempDir tmp;
  for (const char* name :
       {"2025-03-02-daily.md", "2025-03-04-PM.md", "2025-03-03-daily.md", "2025-03-04-daily.md"}) {
    tmp.write(name, report_text(name));
  }
  tmp.write("2025-03-05-daily.txt", report_text("not markdown"));
  tmp.write("deltas/2025-03-06-daily.md", report_text("delta brief"));
  tmp.write("digests/2025-03-06-digest.md", report_text("digest"));

  EXPECT_EQ(
      sources(read_prior_reports(tmp.path(), 3)),
      (std::vector<std::string>{"2025-03-04-daily.md", "2025-03-04-PM.md", "2025-03-03-daily.md"}));
  EXPECT_EQ(sources(read_prior_reports(tmp.path())),
            (std::vector<std::string>{"2025-03-04-daily.md", "2025-03-04-PM.md",
                                      "2025-03-03-daily.md", "2025-03-02-daily.md"}));
  EXPECT_TRUE(read_prior_reports(tmp.path(), 0).empty());

  // Only names are read before the cut: a broken file beyond the limit is never opened.
  tmp.write("2025-01-01-daily.md", std::string("\xff\xfe not text"));
  EXPECT_EQ(read_prior_reports(tmp.path(), 4).size(), 4u);
}

TEST(ReadPriorReports, SkippedFilesKeepTheirPlaces) {
  TempDir tmp;
  tmp.write("2025-03-10-daily.md", report_text("2025-03-10-daily.md"));
  tmp.write("2025-03-09-daily.md", "<!-- korvo_metadata\n{\n  \"as_of\": \"2025-03-09\",\n");
  tmp.write("2025-03-08-daily.md", "<!-- korvo_metadata\n{\"as_of\": }\n-->\n");
  tmp.write("2025-03-07-daily.md", "<!-- korvo_metadata\n{}\n-->\n");
  tmp.write("2025-03-06-daily.md", "# no header at all\n");
  tmp.write("2025-03-05-daily.md", std::string("<!-- korvo_metadata\n{\"t\": \"\xff\"}\n-->\n"));
  fs::create_directories(tmp / "2025-03-04-daily.md");
  tmp.write("2025-03-03-daily.md", "<!-- korvo_metadata\n[1, 2]\n-->\n");
  tmp.write("2025-03-02-daily.md", "<!-- korvo_metadata\nnull\n-->\n");
  tmp.write("2025-03-01-daily.md", report_text("2025-03-01-daily.md"));
  tmp.write("2025-02-28-daily.md", report_text("2025-02-28-daily.md"));

  EXPECT_EQ(sources(read_prior_reports(tmp.path(), 10)),
            (std::vector<std::string>{"2025-03-10-daily.md", "2025-03-01-daily.md"}));
  // With the default limit of seven the cut falls before the 1 March report.
  EXPECT_EQ(sources(read_prior_reports(tmp.path())),
            (std::vector<std::string>{"2025-03-10-daily.md"}));
}

TEST(ReadPriorReports, UndatedNameSortsFirstAndTakesAPlace) {
  TempDir tmp;
  tmp.write("notes.md", "operator notes\n");
  for (int day = 1; day <= 8; ++day) {
    std::string name = "2025-03-0" + std::to_string(day) + "-daily.md";
    tmp.write(name, report_text(name));
  }
  std::vector<Value> metas = read_prior_reports(tmp.path(), 7);
  ASSERT_EQ(metas.size(), 6u);
  EXPECT_EQ(metas.front()["as_of"], "2025-03-08-daily.md");
  EXPECT_EQ(metas.back()["as_of"], "2025-03-03-daily.md");
}

TEST(ReadPriorReports, TitleHoldingTheClosingMarkerIsNotLost) {
  TempDir tmp;
  Value diagnoses =
      Value::parse(R"([{"slug": "feed-cache", "title": "DIAG-1: Feed --> cache stalls",
                                      "priority": "P0", "evidence_basis": "VERIFIED"}])");
  tmp.write("2025-03-04-daily.md", report_text("2025-03-04-daily.md", diagnoses));
  std::vector<Value> metas = read_prior_reports(tmp.path(), 1);
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0]["diagnoses"], diagnoses);
  EXPECT_EQ(
      metas[0].dump(),
      R"({"as_of":"2025-03-04-daily.md","period":"p","diagnoses":[{"slug":"feed-cache",)"
      R"("title":"DIAG-1: Feed --> cache stalls","priority":"P0","evidence_basis":"VERIFIED"}],)"
      R"("priorities":{}})");
}

// What a report file lists when read whole and decoded strictly first.
Value whole_file_header(const fs::path& path) {
  Value meta;
  try {
    meta = report::parse_metadata_header(text::decode_strict(file::read_bytes(path)));
  } catch (const std::exception&) {
    return Value::object();
  }
  return meta.is_object() ? meta : Value::object();
}

// Read a few bytes at a time, only the header is kept, yet the file lists what it listed when it
// was read whole: a byte that is not UTF-8 anywhere, before, inside or after the header (or a
// sequence cut short at the end) still means no header, and the markers count wherever the
// blocks split them.
TEST(ReadPriorReports, ReadInBlocksAgreesWithTheWholeFile) {
  const std::string header = report_text("2025-03-04-daily.md");
  const std::string open(report::detail::META_OPEN);
  const std::string inputs[] = {
      header,
      header + "\n\n# Body \xC3\xA9 \xF0\x9F\x98\x80\n",
      header + "\n\n# Body \xFF\n",
      header + "\n\n# Body cut short \xE2\x82",
      "\xFF" + header,
      "before " + header,
      open + "\n{\"as_of\": \"\xFF\"}\n-->\n",
      open + "\n{\"as_of\": \"x\"}\n",                   // no closing marker
      "--> " + open + "\n{\"as_of\": \"x\"}\n--> tail",  // a marker before it
      open + "\n{\"as_of\": \"first\"}\n-->" + open + "{\"as_of\": \"second\"}-->",
      open + "\n{\"as_of\": }\n-->" + header,                  // the first one counts
      "<!-- korvo_meta" + open + "\n{\"as_of\": \"x\"}\n-->",  // a false start
      open + "-->",
      open + "\n{\"as_of\": \"x\"}\n--->",
      open + "\n{}\n-->\n",
      open + "\n[1, 2]\n-->\n",
      open + "\n{\"as_of\": \"" + std::string(3000, 'x') + "\"}\n-->\n" + std::string(3000, 'y'),
      "# no header at all\n",
      "",
  };
  TempDir tmp;
  for (const std::string& content : inputs) {
    const fs::path p = tmp.write("2025-03-04-daily.md", content);
    const std::string expected = whole_file_header(p).dump();
    for (const std::size_t block : {1, 2, 3, 5, 18, 19, 20, 64, 1 << 18}) {
      EXPECT_EQ(detail::read_report_header(p, block).dump(), expected)
          << ::testing::PrintToString(content.substr(0, 80)) << " block " << block;
    }
  }
}

}  // namespace
}  // namespace veltrane::scanner
