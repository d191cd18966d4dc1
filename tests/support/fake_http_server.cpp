#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace veltrane::testing {

namespace {

// Lengths must match first; then bytes are compared after tolower, because header names are
// case-insensitive.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers the server library adds to each request on its own.
bool is_synthetic(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Port 0 lets the kernel choose a free port, which getsockname then reads back into *port; on a
// bind failure the socket is closed before throwing.
int loopback_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::vector<std::string> ReceivedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) values.push_back(value);
  }
  return values;
}

struct FakeHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::string, Handler> handlers;
  std::vector<ReceivedRequest> requests;

  // The request is recorded and the handler copied out under the lock, then the handler runs
  // without it, so a slow handler holds up neither other requests nor requests(). A path with no
  // handler gets 404 with an empty body.
  void handle(const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest received;
    received.method = req.method;
    received.path = req.path;
    received.target = req.target;
    received.body = req.body;
    for (const auto& [name, value] : req.headers) {
      if (!is_synthetic(name)) received.headers.emplace_back(name, value);
    }
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(received);
      auto it = handlers.find(req.path);
      if (it != handlers.end()) handler = it->second;
    }
    FakeResponse answer = handler ? handler(received) : FakeResponse{.status = 404};

    res.status = answer.status;
    // Content-Type is pulled out of the headers and passed to set_content or the content provider
    // instead, with text/plain when none is given, so it is set only once.
    std::string content_type = "text/plain";
    for (const auto& [name, value] : answer.headers) {
      if (iequals(name, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    // The provider is called once per offset and writes the byte at that offset after waiting
    // interval. If stopping is set during the wait it returns false, which drops the connection. A
    // 5-byte body at 100 ms takes about half a second.
    if (answer.trickle_interval.count() > 0 && !answer.body.empty()) {
      auto interval = answer.trickle_interval;
      auto body = std::make_shared<std::string>(answer.body);
      res.set_content_provider(
          body->size(), content_type,
          [this, interval, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::unique_lock<std::mutex> lock(mutex);
            if (stopping_cv.wait_for(lock, interval, [this] { return stopping; })) return false;
            lock.unlock();
            return sink.write(body->data() + offset, 1);
          });
      return;
    }
    if (!answer.stall_after_headers) {
      res.set_content(answer.body, content_type);
      return;
    }
    // Declaring at least one byte makes the client wait for a body even when body is empty. The
    // provider then waits until limit passes or stopping is set, and returns false, closing the
    // connection.
    std::size_t length = std::max<std::size_t>(answer.body.size(), 1);
    auto limit = answer.stall_limit;
    res.set_content_provider(length, content_type,
                             [this, limit](std::size_t, std::size_t, httplib::DataSink&) {
                               std::unique_lock<std::mutex> lock(mutex);
                               stopping_cv.wait_for(lock, limit, [this] { return stopping; });
                               return false;  // drop the connection without a body
                             });
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // The same handler is routed for six methods with the pattern .*, so paths are matched only in
  // the handlers map.
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Patch(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.Options(".*", handler);
  impl->server.set_keep_alive_max_count(1);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("fake HTTP server could not bind");
  // The raw Impl pointer stays valid because the destructor joins this thread before impl_ is
  // freed.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Setting and broadcasting stopping before server.stop() makes a provider waiting on stopping_cv
// return false instead of running to its limit.
FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url(std::string_view path, std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(impl_->port) + std::string(path);
}

void FakeHttpServer::on(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handlers[path] = std::move(handler);
}

void FakeHttpServer::on(const std::string& path, FakeResponse response) {
  on(path, [response](const ReceivedRequest&) { return response; });
}

// Returns a copy taken under the lock, so callers can read it while requests keep arriving.
std::vector<ReceivedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

SilentListener::SilentListener() {
  fd_ = loopback_socket(&port_);
  // With a backlog of 16, the kernel completes up to that many handshakes even though nothing
  // calls accept.
  if (::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen() failed");
  }
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentListener::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Binds an ephemeral port and closes it without listening, leaving a port number with no listener
// at that moment.
int unused_port() {
  int port = 0;
  int fd = loopback_socket(&port);
  ::close(fd);
  return port;
}

}  // namespace veltrane::testing
