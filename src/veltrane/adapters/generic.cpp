/*
 * Checks each configured data source with one headers-only GET and turns the outcome into a {name,
 * status, http, detail} record. probe_all walks the sources in order and calls probe_one for each.
 * It catches anything probe_one throws, so one bad source becomes an error record instead of
 * ending the run, and it logs every record. probe_one settles the disabled, missing-key and
 * missing-URL cases before any request is sent. failure_kind names a failed request from the
 * exception's own type.
 */
#include "veltrane/adapters/generic.h"

#include <chrono>
#include <exception>

#include "veltrane/base/environ.h"
#include "veltrane/base/error.h"
#include "veltrane/base/http.h"
#include "veltrane/base/log.h"

namespace veltrane::adapters {

namespace {

// Built on first use and shared by every call.
const log::Logger& logger() {
  static const log::Logger instance("veltrane.adapters.generic");
  return instance;
}

// Used only on the error path in probe_all: a spec whose name() throws still yields a record,
// named by the empty text.
std::string configured_name(const config::SourceSpec& spec) {
  try {
    return spec.name();
  } catch (const std::exception&) {
    return "";
  }
}

// An http::RequestError gives its own kind and any other Error gives its type name; everything
// else, including throws that are not std::exception, falls through to the kOther failure name.
std::string failure_kind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const http::RequestError& e) {
    return std::string(e.kind());
  } catch (const Error& e) {
    return e.type_name();
  } catch (...) {
  }
  return std::string(http::failure_name(http::Failure::kOther));
}

}  // namespace

namespace detail {

// Keeps the URL up to user.authority and, when user-info is present, skips everything from there
// through user.end. It then cuts the rest at the first '?' or '#'.
std::string url_for_display(std::string_view url) {
  const http::UserInfo user = http::user_info(url);
  std::string out(url.substr(0, user.authority));
  const std::string_view rest =
      url.substr(user.end == std::string_view::npos ? user.authority : user.end + 1);
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

}  // namespace detail

Value source_health_record(std::string_view name, std::string_view status, std::optional<long> http,
                           std::string_view detail) {
  Value record = Value::object();
  record["name"] = std::string(name);
  record["status"] = std::string(status);
  record["http"] = http ? Value(static_cast<std::int64_t>(*http)) : Value(nullptr);
  record["detail"] = std::string(detail);
  return record;
}

GenericHttpSourceHealth::GenericHttpSourceHealth(std::vector<config::SourceSpec> sources,
                                                 const GenericHttpSourceHealthOptions& options)
    : sources_(std::move(sources)), timeout_(options.timeout) {}

Value GenericHttpSourceHealth::probe_one(const config::SourceSpec& spec) const {
  const std::string url = spec.url();
  std::string name = spec.name();
  if (name.empty() && !url.empty()) {
    // The URL may carry credentials in its user-info or query; the name goes to the log, the
    // snapshot and the model.
    name = detail::url_for_display(url);
  }
  if (name.empty()) name = "unknown";

  // The order of checks decides which status wins: a disabled source reports disabled even when
  // its key or URL is missing.
  if (!spec.enabled())
    return source_health_record(name, STATUS_DISABLED, std::nullopt, "disabled via config");

  std::optional<std::string> key;
  const std::string key_env = spec.key_env();
  if (!key_env.empty()) {
    const std::optional<std::string> value = environ::get(key_env);
    if (!value || value->empty()) {
      return source_health_record(name, STATUS_NO_KEY, std::nullopt, "env " + key_env + " unset");
    }
    key = value;
  }

  if (url.empty())
    return source_health_record(name, STATUS_ERROR, std::nullopt, "no url configured");

  // A URL without a scheme throws rather than returning a record; probe_all turns that into an
  // error record named by configured_name.
  if (!http::has_scheme(url)) throw http::RequestError(http::Failure::kInvalidUrl);
  // The option is in whole seconds: the default 15 becomes 15000 ms for both the connect and the
  // wait timeout.
  const std::chrono::milliseconds timeout = std::chrono::seconds(timeout_);
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.connect_timeout = timeout;
  request.wait_timeout = timeout;
  request.headers_only = true;  // the status decides; the body is never read
  if (key) request.headers.push_back({"Authorization", "Bearer " + *key, /*credential=*/true});

  http::Response response;
  try {
    response = http::send(request);
  } catch (...) {
    return source_health_record(name, STATUS_ERROR, std::nullopt,
                                failure_kind(std::current_exception()));
  }
  const long code = response.status;
  if (code >= 200 && code <= 299) return source_health_record(name, STATUS_OK, code, "ok");
  // Trace: 204 gives ok, 401 or 403 gives auth_fail, and 404 or 500 gives error with detail "http
  // 404" or "http 500".
  const std::string_view status = (code == 401 || code == 403) ? STATUS_AUTH_FAIL : STATUS_ERROR;
  return source_health_record(name, status, code, "http " + std::to_string(code));
}

std::vector<Value> GenericHttpSourceHealth::probe_all() {
  std::vector<Value> records;
  records.reserve(sources_.size());
  for (const config::SourceSpec& spec : sources_) {
    Value record;
    try {
      record = probe_one(spec);
    } catch (...) {
      record = source_health_record(configured_name(spec), STATUS_ERROR, std::nullopt,
                                    failure_kind(std::current_exception()));
    }
    logger().info("SOURCE_HEALTH: " + to_text(record["name"]) +
                  " status=" + to_text(record["status"]) + " http=" + to_text(record["http"]) +
                  " detail=" + to_text(record["detail"]));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace veltrane::adapters
