#pragma once
// One root for every failure the system raises. Some messages name the type of the error
// that ended a step, so each kind carries a stable short name.
#include <exception>
#include <stdexcept>
#include <string>

namespace veltrane {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* type_name() const noexcept { return "Error"; }
};

// Declares `class Name : public Base` whose type_name() is "Name".
#define VELTRANE_ERROR_TYPE(Name, Base)                                 \
  class Name : public Base {                                            \
   public:                                                              \
    using Base::Base;                                                   \
    const char* type_name() const noexcept override { return #Name; }   \
  }

// Operating-system failures. `errno_value()` is the errno that caused it (0 when none).
class OSError : public Error {
 public:
  OSError(const std::string& what, int err = 0) : Error(what), errno_(err) {}
  const char* type_name() const noexcept override { return "OSError"; }
  int errno_value() const noexcept { return errno_; }

 private:
  int errno_;
};
VELTRANE_ERROR_TYPE(FileNotFoundError, OSError);
VELTRANE_ERROR_TYPE(IsADirectoryError, OSError);
VELTRANE_ERROR_TYPE(PermissionError, OSError);
// A FIFO, socket or device where a reader needs a regular file. It reads as an OSError to the
// operator: only code that must tell it apart catches it by this type.
class NotRegularFileError : public OSError {
 public:
  using OSError::OSError;
  const char* type_name() const noexcept override { return "OSError"; }
};

// A value of the right kind whose content cannot be used (bad number text, bad UTF-8, ...).
VELTRANE_ERROR_TYPE(ValueError, Error);
// A value of the wrong kind for the operation.
VELTRANE_ERROR_TYPE(TypeError, Error);
// A number out of range for the kind asked for (an infinite float where an integer is needed).
VELTRANE_ERROR_TYPE(OverflowError, Error);
// A record lacks a key that the operation needs; the message is the key's quoted form.
VELTRANE_ERROR_TYPE(KeyError, Error);
VELTRANE_ERROR_TYPE(UnicodeDecodeError, ValueError);
VELTRANE_ERROR_TYPE(JSONDecodeError, ValueError);

// The short type name of a caught failure, for texts that name it: an Error's type_name(),
// "MemoryError" for an allocation failure, "TypeError" for a record accessed as the wrong kind,
// "Exception" for anything else.
std::string error_type_name(const std::exception_ptr& failure);

// Builds an OSError of the right subtype from errno: "[Errno 2] No such file or directory: 'path'".
[[noreturn]] void throw_os_error(int err, const std::string& filename);

}  // namespace veltrane
