#pragma once
// A fresh directory per test. It is removed when the test passes and left behind for
// inspection when it fails (its path is printed).
#include <filesystem>
#include <string>
#include <string_view>

namespace veltrane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }
  // Writes `content` to `rel` (creating parent directories) and returns the full path.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;
  std::string read(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace veltrane::testing
