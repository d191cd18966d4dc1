#include "veltrane/base/error.h"

#include <cerrno>
#include <cstring>

#include "veltrane/base/value.h"

namespace veltrane {

void throw_os_error(int err, const std::string& filename) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!filename.empty()) msg += ": " + quote(filename);
  switch (err) {
    case ENOENT:
      throw FileNotFoundError(msg, err);
    case EISDIR:
      throw IsADirectoryError(msg, err);
    case EACCES:
    case EPERM:
      throw PermissionError(msg, err);
    default:
      throw OSError(msg, err);
  }
}

}  // namespace veltrane
