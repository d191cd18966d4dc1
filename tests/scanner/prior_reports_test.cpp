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

}  // namespace
}  // namespace veltrane::scanner
