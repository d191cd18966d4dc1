#include "veltrane/snapshot.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/base/text.h"

namespace veltrane::snapshot {

namespace {

constexpr std::size_t HASH_CHUNK = 65536;

// The failures that mean "this file cannot be hashed" rather than a broken system.
bool is_unreadable(int err) {
  return err == ENOENT || err == EISDIR || err == EACCES || err == EPERM;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string to_hex(const unsigned char* data, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

const log::Logger& logger() {
  static const log::Logger instance("veltrane.snapshot");
  return instance;
}

[[noreturn]] void throw_crypto_failure() { throw OSError("SHA-256 digest failed"); }

}  // namespace

std::optional<std::string> file_hash(const fs::path& path) {
  // A path that cannot be opened leaves the file out, like one that cannot be read; so does
  // anything but a regular file (a FIFO would never end, nor would a link to a device).
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  file::UniqueFd fd;
  try {
    fd = file::open_regular(path);
  } catch (const NotRegularFileError&) {
    return std::nullopt;
  } catch (const OSError& e) {
    if (is_unreadable(e.errno_value())) return std::nullopt;
    throw;
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw_crypto_failure();
  // Not zero-filled: every byte hashed was read first.
  const std::unique_ptr<char[]> buffer(new char[HASH_CHUNK]);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.get(), HASH_CHUNK);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (is_unreadable(err)) return std::nullopt;
      throw_os_error(err, path.string());
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1) {
      throw_crypto_failure();
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) throw_crypto_failure();
  return to_hex(digest, len);
}

Value load_snapshot(const fs::path& path) {
  std::optional<std::string> content = file::read_bytes_if_exists(path);
  if (!content) return Value::object();
  veltrane::text::require_utf8(*content);
  Value doc;
  try {
    doc = json::loads(*content);
  } catch (const JSONDecodeError&) {
    return Value::object();
  }
  // Every reader takes the snapshot as a map; any other document is as good as none, but it
  // means someone else wrote the file, so say so.
  if (!doc.is_object()) {
    logger().warning("snapshot " + path.string() + " holds a JSON " + kind_name(doc) +
                     ", not an object; treating it as empty");
    return Value::object();
  }
  return doc;
}

void save_snapshot(const fs::path& path, const Value& data) {
  detail::save_snapshot(path, data, {});
}

bool is_first_run(const Value& snap) {
  if (!snap.is_object()) return true;
  auto it = snap.find("file_hashes");
  return it == snap.end() || !truthy(*it);
}

std::vector<std::string> changed_files(const std::vector<fs::path>& paths,
                                       const Value& prior_hashes) {
  std::vector<std::string> changed;
  for (const fs::path& path : paths) {
    std::string key = path.string();
    std::optional<std::string> digest = file_hash(path);
    if (!digest) continue;
    bool same = false;
    if (prior_hashes.is_object()) {
      auto it = prior_hashes.find(key);
      same = it != prior_hashes.end() && it->is_string() &&
             it->get_ref<const std::string&>() == *digest;
    }
    if (!same) changed.push_back(std::move(key));
  }
  return changed;
}

namespace detail {

void save_snapshot(const fs::path& path, const Value& data,
                   const std::function<void(std::string_view step)>& before_step) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) file::make_directories(parent);
  std::string content = json::dumps(data, {.indent = 2, .sort_keys = true, .ensure_ascii = true});
  file::replace_atomically(path, content,
                           {.mode = 0600, .temp_suffix = ".tmp", .before_step = before_step});
}

}  // namespace detail

}  // namespace veltrane::snapshot
