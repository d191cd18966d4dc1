#pragma once
// A loopback HTTP server run inside the test process, so that no test touches the network.
// Handlers are registered per path; every request received is recorded, headers included.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::testing {

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Send the status line and the headers, then hold the connection open with no body until the
  // server stops (or this long has passed), then drop the connection.
  bool stall_after_headers = false;
  std::chrono::milliseconds stall_limit{30000};
  // When positive: send the body one byte at a time, pausing this long before each byte.
  std::chrono::milliseconds trickle_interval{0};
};

struct ReceivedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent on the request line
  // Every header received; grouped by name (case-insensitive), each name's values in order.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  // Values of every header of this name (case-insensitive), in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const ReceivedRequest&)>;

  // Listens on 127.0.0.1 at an ephemeral port until destroyed. Unregistered paths answer 404.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port><path>"; `host` replaces 127.0.0.1 (e.g. "localhost" for another
  // origin on the same server).
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  // Handlers answer every method at exactly this path (query ignored); a later one replaces an
  // earlier one.
  void on(const std::string& path, Handler handler);
  void on(const std::string& path, FakeResponse response);

  std::vector<ReceivedRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A socket listening on 127.0.0.1 that never accepts a connection nor reads from one: the
// kernel completes the handshake and the client then waits forever for an answer.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening on it (connections are refused).
int unused_port();

}  // namespace veltrane::testing
