/*
 * Maps a caught failure to a short type name for messages, and turns an errno into the matching
 * OSError subtype.
 */
#include "veltrane/base/error.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "veltrane/base/value.h"

namespace veltrane {

std::string error_type_name(const std::exception_ptr& failure) {
  // A null exception_ptr is handled before rethrow_exception, which must not receive one.
  if (!failure) return "Exception";
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.type_name();
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (const Value::type_error&) {
    return "TypeError";
  } catch (...) {
  }
  return "Exception";
}

void throw_os_error(int err, const std::string& filename) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!filename.empty()) msg += ": " + quote(filename);
  // EACCES and EPERM both map to PermissionError; every other errno, EEXIST for one, becomes a
  // plain OSError.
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
