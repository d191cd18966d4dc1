/*
 * Creates a unique directory under the system temporary directory with mkdtemp, and writes and
 * reads files relative to it. The destructor removes the directory unless the running test has
 * failed.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace veltrane::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "veltrane-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test current_test_info is null, and the directory is removed.
  if (info != nullptr && info->result() != nullptr && info->result()->Failed()) {
    std::fprintf(stderr, "test failed; temp directory kept: %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view rel, std::string_view content) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  // trunc replaces any earlier content of the file.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

std::string TempDir::read(std::string_view rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + (path_ / rel).string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace veltrane::testing
