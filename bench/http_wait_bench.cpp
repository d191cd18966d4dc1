// How long past its time-out a wait on a silent peer ends: veltrane::http::send beside libcurl's
// own low-speed limit for the same time (1 byte/s for 1 s), the stock way to bound a silence
// with libcurl. Cases, all on 127.0.0.1:
//   - usual: the peer sends the headers, then nothing;
//   - the peer sends the headers and three body bytes 200 ms apart, then nothing, so that the
//     wait counts from the last byte;
//   - hard: the peer accepts the connection and never reads nor answers;
//   - hard: the peer never reads a 16 MiB upload, so that only upload progress showed life.
// Lateness counts from the last byte the peer sent or, when it sends none, from the last byte
// the client wrote. The client's kernel keeps delivering its queue well after that, so the
// peer cannot see it: its thread finds the client's socket among this process's descriptors
// and reads, every millisecond, the bytes acknowledged plus those still queued. Each case runs
// ours and the baseline in alternating pairs; the median and the worst are shown.
//
//   bench_http_wait [PAIRS]      default 9
#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "veltrane/base/http.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace veltrane;

namespace {

constexpr auto kWait = 1s;
constexpr auto kConnect = 15s;  // as the source probes set it
constexpr int kTrickleBytes = 3;
constexpr auto kTrickleGap = 200ms;
constexpr std::size_t kUploadBytes = 16u << 20;  // far more than the socket buffers hold
constexpr double kGoalMs = 100;

// This process's TCP socket bound to local `port`, or -1.
int socket_on_port(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// Bytes the program has written to TCP socket `fd`: those acknowledged plus those still queued.
// Read twice around the queue so that an acknowledgement in between is not counted twice.
std::optional<std::uint64_t> bytes_written(int fd) {
  for (;;) {
    tcp_info before{}, after{};
    socklen_t len = sizeof before;
    int queued = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &before, &len) != 0 ||
        ::ioctl(fd, SIOCOUTQ, &queued) != 0 ||
        ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &after, &len) != 0) {
      return std::nullopt;
    }
    if (before.tcpi_bytes_acked == after.tcpi_bytes_acked)
      return after.tcpi_bytes_acked + static_cast<std::uint64_t>(queued);
  }
}

// A loopback peer serving one exchange at a time, in the way set before each exchange. It
// notes when the line last carried a byte: the last it sent, else the last the client wrote.
class Peer {
 public:
  enum class Mode {
    kHeaders,  // reads the request, sends the headers of a 16-byte body, then nothing
    kTrickle,  // the same, then kTrickleBytes body bytes kTrickleGap apart, then nothing
    kMute,     // never reads nor sends
  };

  Peer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void expect(Mode mode) { mode_ = mode; }

  // Once the client has given up: drops the connection and returns when the line last carried
  // a byte.
  Clock::time_point finish() {
    std::unique_lock lock(mutex_);
    over_ = true;
    idle_.wait(lock, [this] { return !busy_; });
    over_ = false;
    if (lost_client_.exchange(false)) throw std::runtime_error("the client's socket was not found");
    return Clock::time_point(Clock::duration(last_byte_));
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lock(mutex_);
        busy_ = true;
      }
      note();
      handle(c, mode_, ntohs(from.sin_port));
      ::close(c);
      {
        std::lock_guard lock(mutex_);
        busy_ = false;
      }
      idle_.notify_all();
    }
  }

  void handle(int c, Mode mode, int client_port) {
    if (mode == Mode::kMute) {
      const int client = socket_on_port(client_port);
      if (client < 0) lost_client_ = true;
      std::optional<std::uint64_t> written;
      while (!over()) {
        // Fails harmlessly once the client has closed its socket.
        const auto now = client < 0 ? std::nullopt : bytes_written(client);
        if (now && now != written) {
          if (written) note();
          written = now;
        }
        std::this_thread::sleep_for(1ms);
      }
      return;
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (over()) return;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    put(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\n");
    for (int i = 0; mode == Mode::kTrickle && i < kTrickleBytes; ++i) {
      std::this_thread::sleep_for(kTrickleGap);
      put(c, "x");
    }
    while (!over()) std::this_thread::sleep_for(1ms);
  }

  void put(int c, const std::string& data) {
    ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
    note();
  }
  void note() { last_byte_ = Clock::now().time_since_epoch().count(); }
  bool over() {
    std::lock_guard lock(mutex_);
    return over_;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::kHeaders};
  std::atomic<Clock::rep> last_byte_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> lost_client_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  bool busy_ = false;
  bool over_ = false;
  std::thread thread_;
};

struct Case {
  const char* name;
  Peer::Mode mode;
  bool upload = false;
};

const std::string& upload_body() {
  static const std::string body(kUploadBytes, 'u');
  return body;
}

// Each client returns when its exchange ended, and fails unless it ended as a time-out.
Clock::time_point ours(const std::string& url, bool upload) {
  http::Request r;
  r.url = url;
  r.connect_timeout = kConnect;
  r.wait_timeout = kWait;
  if (upload) {
    r.method = "POST";
    r.body = upload_body();
  }
  try {
    http::send(r);
  } catch (const http::RequestError& e) {
    const auto end = Clock::now();
    if (e.failure() == http::Failure::kTimeout) return end;
    throw std::runtime_error(std::string("ours ended as ") + e.what());
  }
  throw std::runtime_error("ours ended without a time-out");
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The same exchange through libcurl alone, its low-speed limit as the wait time-out.
Clock::time_point baseline(const std::string& url, bool upload) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Expect:"), curl_slist_free_all);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnect / 1ms));
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(kWait / 1s));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  if (upload) {
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, upload_body().data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(upload_body().size()));
  }
  const CURLcode rc = curl_easy_perform(h.get());
  const auto end = Clock::now();
  if (rc != CURLE_OPERATION_TIMEDOUT) {
    throw std::runtime_error(std::string("libcurl ended as ") + curl_easy_strerror(rc));
  }
  return end;
}

using Client = std::function<Clock::time_point(const std::string&, bool)>;

// Milliseconds past the time-out at which one exchange of `c` ended.
double late_ms(const Case& c, Peer& peer, const Client& client) {
  peer.expect(c.mode);
  const Clock::time_point end = client(peer.url(), c.upload);
  return std::chrono::duration<double, std::milli>(end - peer.finish() - kWait).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const Case cases[] = {
      {"usual: silent after the headers", Peer::Mode::kHeaders},
      {"silent after 3 body bytes, 200 ms apart", Peer::Mode::kTrickle},
      {"hard: connection accepted, never answered", Peer::Mode::kMute},
      {"hard: 16 MiB upload never read", Peer::Mode::kMute, true},
  };
  std::printf(
      "Wait time-out of %lld s: how long past it the wait on a silent peer ends; %d alternating "
      "pairs per case\n(ours: veltrane::http::send; libcurl: its low-speed limit, 1 byte/s for "
      "%lld s)\n\n",
      static_cast<long long>(kWait / 1s), pairs, static_cast<long long>(kWait / 1s));
  std::printf("| %-42s | %11s | %10s | %4s | %14s | %13s |\n", "case", "ours median", "ours worst",
              "goal", "libcurl median", "libcurl worst");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(44, '-').c_str(), std::string(13, '-').c_str(),
              std::string(12, '-').c_str(), std::string(6, '-').c_str(),
              std::string(16, '-').c_str(), std::string(15, '-').c_str());
  std::fflush(stdout);
  bool met = true;
  try {
    Peer peer;
    const Client ours_client = ours, base_client = baseline;
    for (const Case& c : cases) {
      std::vector<double> a, b;
      for (int i = 0; i < pairs; ++i) {
        if (i % 2 == 0) {
          a.push_back(late_ms(c, peer, ours_client));
          b.push_back(late_ms(c, peer, base_client));
        } else {
          b.push_back(late_ms(c, peer, base_client));
          a.push_back(late_ms(c, peer, ours_client));
        }
      }
      const bool ok = median(a) <= kGoalMs;
      met = met && ok;
      std::printf("| %-42s | %8.1f ms | %7.1f ms | %-4s | %11.1f ms | %10.1f ms |\n", c.name,
                  median(a), worst(a), ok ? "ok" : "MISS", median(b), worst(b));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_http_wait: %s\n", e.what());
    return 1;
  }
  std::printf("\ngoal: ours ends within %.0f ms of its time-out (median per case): %s\n", kGoalMs,
              met ? "ok" : "MISS");
  return 0;
}
