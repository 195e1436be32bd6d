/*
 * Lets one instance per directory run and hands later launches to it. claim_or_forward takes a
 * file lock: the winner binds a Unix socket and gets an InstanceGuard, while a loser sends its
 * command line over that socket. The exchange is a framed message, kAck in return, then kGo, and a
 * launch is passed on only after kGo. In the guard, serve_loop reads all connections on one thread
 * and queues confirmed launches for handler_loop on another, so a slow handler does not hold up
 * the reading.
 */
#include "single_instance/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace vellacor::single_instance {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "vellacor_app_lib::single_instance";
// Limits the body to 1,048,576 bytes on both sides: encode() refuses to send more, and advance()
// drops a peer that announces more.
constexpr std::uint32_t kMaxMessage = 1u << 20;
constexpr char kAck = 'k';
// The launch's confirmation that it took the answer and reports success.
constexpr char kGo = 'g';
// How long a launch keeps trying to reach an instance that holds the lock
// but is not listening yet, and how long it waits for the answer.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
// A peer has this long from its connection to its confirmation, whatever it
// sends in between; well inside a launch's own patience for the answer.
constexpr auto kConnectionDeadline = std::chrono::seconds(2);
// Connections read side by side at most; more are turned away at once.
constexpr std::size_t kMaxConnections = 32;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Owns one descriptor, with -1 for none. Moving leaves -1 behind, so the source closes nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The source is emptied before reset() closes the old descriptor, so even a move onto itself
    // keeps the descriptor open.
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// --- message: u32 length, then length-prefixed byte strings ----------------

void put_u32(std::string& out, std::uint32_t v) {
  // Most significant byte first: 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put_string(std::string& out, const std::string& s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}
void put_list(std::string& out, const std::vector<std::string>& list) {
  put_u32(out, static_cast<std::uint32_t>(list.size()));
  for (const auto& s : list) put_string(out, s);
}

// The field order must match decode(). Args {"a"}, cwd "/" and no links give 9 + 5 + 4 = 18 bytes,
// 22 with the length in front.
std::optional<std::string> encode(const SecondLaunch& launch) {
  std::string body;
  put_list(body, launch.args);
  put_string(body, launch.cwd);
  put_list(body, launch.deep_links);
  if (body.size() > kMaxMessage) return std::nullopt;
  std::string framed;
  put_u32(framed, static_cast<std::uint32_t>(body.size()));
  return framed + body;
}

// Takes fields off the front of data it does not own. A failed read may already have consumed a
// length, so reading must stop there.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::optional<std::uint32_t> u32() {
    if (data_.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    // Without the cast, bytes from 0x80 up could be sign-extended and overwrite the higher bits.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data_[static_cast<std::size_t>(i)]);
    data_.remove_prefix(4);
    return v;
  }
  std::optional<std::string> string() {
    auto n = u32();
    if (!n || *n > data_.size()) return std::nullopt;
    std::string s(data_.substr(0, *n));
    data_.remove_prefix(*n);
    return s;
  }
  std::optional<std::vector<std::string>> list() {
    // With 12 bytes left after the count, at most 3 elements fit, so a count of 4 is refused
    // before anything is reserved.
    auto n = u32();
    // Each element needs at least its length: bounds the reservation too.
    if (!n || *n > data_.size() / 4) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto s = string();
      if (!s) return std::nullopt;
      out.push_back(std::move(*s));
    }
    return out;
  }
  bool at_end() const { return data_.empty(); }

 private:
  std::string_view data_;
};

std::optional<SecondLaunch> decode(std::string_view body) {
  Reader r(body);
  SecondLaunch launch;
  auto args = r.list();
  // Each read happens only if the one before succeeded, so having links means having all three
  // fields.
  auto cwd = args ? r.string() : std::nullopt;
  auto links = cwd ? r.list() : std::nullopt;
  if (!links || !r.at_end()) return std::nullopt;
  launch.args = std::move(*args);
  launch.cwd = std::move(*cwd);
  launch.deep_links = std::move(*links);
  return launch;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE, which by default ends the process.
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    auto n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the peer closed; a receive timeout arrives as an error. Both count as
    // failure.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The part below a second, in microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  // Leaves room for the closing null byte, which the copy below includes.
  if (s.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The directory must be ours alone: another user could otherwise plant the
// socket the launches talk to.
std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  // An existing entry is no error yet; the checks below decide whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("Failed to create {}: {}", dir.string(), errno_text(errno)));
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link fails the directory test instead of passing
  // for its target.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Failed to inspect {}: {}", dir.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  // The mask covers group and others: 0750 & 077 is 050, so the mode is reset, while 0700 is left
  // alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("Failed to make {} private: {}", dir.string(), errno_text(errno)));
  return {};
}

// Only not_listening is worth another try; the other two end the attempt.
enum class ConnectOutcome { answered, not_listening, failed };

ConnectOutcome try_forward(const sockaddr_un& addr, const std::string& message, std::string* error) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    *error = "Failed to create a socket: " + errno_text(errno);
    return ConnectOutcome::failed;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept aside because building the text could change errno before it is tested.
    int err = errno;
    *error = "Failed to reach the running instance: " + errno_text(err);
    // No socket file, or one that nobody listens on: both happen while the lock holder is starting
    // or ending.
    return (err == ENOENT || err == ECONNREFUSED) ? ConnectOutcome::not_listening : ConnectOutcome::failed;
  }
  set_receive_timeout(fd.get(), kAnswerTimeout);
  char ack = 0;
  // The running instance acts only on kGo, so a launch that gives up before sending it can report
  // failure without being carried out after all.
  if (!write_all(fd.get(), message) || !read_exact(fd.get(), &ack, 1) || ack != kAck ||
      !write_all(fd.get(), std::string_view(&kGo, 1))) {
    *error = "The running instance did not take the launch";
    return ConnectOutcome::failed;
  }
  return ConnectOutcome::answered;
}

}  // namespace

fs::path default_instance_dir() {
  // An unset, empty or relative value is passed over. The user id in the fallback name keeps users
  // apart in the shared /tmp.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && fs::path(runtime).is_absolute())
    return fs::path(runtime) / "vellacor";
  return fs::path("/tmp") / fmt::format("vellacor-{}", ::geteuid());
}

std::expected<Claim, ClaimError> claim_or_forward(const fs::path& dir, const SecondLaunch& launch) {
  auto unavailable = [](std::string message) {
    return std::unexpected(ClaimError{ClaimError::Kind::unavailable, std::move(message)});
  };
  auto socket_path = dir / "instance.sock";
  auto addr = socket_address(socket_path);
  if (!addr) return unavailable(fmt::format("Socket path too long: {}", socket_path.string()));
  if (auto ok = ensure_private_dir(dir); !ok) return unavailable(ok.error());

  auto lock_path = dir / "instance.lock";
  // The lock file stays on disk for good: removing it could let two launches lock two different
  // files under one name.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return unavailable(fmt::format("Failed to open {}: {}", lock_path.string(), errno_text(errno)));

  std::optional<std::string> message;
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  while (true) {
    // The kernel drops the lock when its holder ends, even by a crash, so a leftover lock file
    // does not block a new start.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // First instance. A socket file left by one that crashed is stale.
      ::unlink(socket_path.c_str());
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (listener.get() < 0) return unavailable("Failed to create a socket: " + errno_text(errno));
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return unavailable(fmt::format("Failed to bind {}: {}", socket_path.string(), errno_text(errno)));
      if (::listen(listener.get(), 64) != 0)
        return unavailable(fmt::format("Failed to listen on {}: {}", socket_path.string(), errno_text(errno)));
      // The guard takes over both descriptors; the lock lasts as long as its descriptor stays
      // open.
      return std::make_unique<InstanceGuard>(lock.release(), listener.release(), socket_path);
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return unavailable(fmt::format("Failed to lock {}: {}", lock_path.string(), errno_text(errno)));

    // Encoded once, on the first pass that finds the lock taken, and reused by later tries.
    if (!message) {
      message = encode(launch);
      if (!message)
        return std::unexpected(ClaimError{ClaimError::Kind::forward_failed, "The command line is too long to hand over"});
    }
    std::string error;
    switch (try_forward(*addr, *message, &error)) {
      case ConnectOutcome::answered:
        return Forwarded{};
      case ConnectOutcome::failed:
        return std::unexpected(ClaimError{ClaimError::Kind::forward_failed, error});
      case ConnectOutcome::not_listening:
        // The holder is still starting, or has just gone: look at the lock again.
        if (std::chrono::steady_clock::now() >= deadline)
          return std::unexpected(ClaimError{ClaimError::Kind::forward_failed, error});
        // At most about 250 tries fit into the 5 seconds of patience.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
    }
  }
}

InstanceGuard::InstanceGuard(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// The serving thread ends first, so nothing new is queued when the handler thread is told to
// finish. The descriptors are closed only after both threads are joined.
InstanceGuard::~InstanceGuard() {
  if (thread_.joinable()) {
    char byte = 0;
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &byte, 1);
    thread_.join();
  }
  if (handler_thread_.joinable()) {
    {
      std::lock_guard lock(queue_mutex_);
      // Changed under the mutex, or the handler thread could miss it between testing its condition
      // and going to sleep.
      stopping_ = true;
    }
    queue_cv_.notify_all();
    handler_thread_.join();
  }
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  ::close(listen_fd_);
  // Before the lock goes, so that a successor's socket is never removed.
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

void InstanceGuard::serve(Handler handler) {
  if (thread_.joinable()) return;
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    log::error(kLogTarget, "Failed to create the stop pipe: {}", errno_text(errno));
    return;
  }
  // Without its threads (logged) later launches are not served: they say
  // that they could not hand over, and this instance goes on.
  auto handler_thread =
      core::start_thread("second launches", [this, handler = std::move(handler)]() mutable { handler_loop(std::move(handler)); });
  if (!handler_thread) return;
  auto serve_thread = core::start_thread("second launches", [this] { serve_loop(); });
  if (!serve_thread) {
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    queue_cv_.notify_all();
    // The handler thread uses this object, so it must end before its local handle goes away.
    handler_thread->join();
    return;
  }
  // Stored only once both threads run, so the destructor finds either both or neither.
  handler_thread_ = std::move(*handler_thread);
  thread_ = std::move(*serve_thread);
}

void InstanceGuard::hand_on(SecondLaunch launch) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(launch));
  }
  queue_cv_.notify_one();
}

void InstanceGuard::handler_loop(Handler handler) {
  while (true) {
    SecondLaunch launch;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping takes effect only on an empty queue: launches already confirmed are still carried
      // out.
      if (queue_.empty()) return;
      launch = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so launches can be queued meanwhile. An exception leaving the thread
    // would end the process, so it is logged and the loop goes on.
    try {
      handler(std::move(launch));
    } catch (const std::exception& e) {
      log::error(kLogTarget, "Failed to handle a second launch: {}", e.what());
    } catch (...) {
      log::error(kLogTarget, "Failed to handle a second launch");
    }
  }
}

namespace {

// One second launch being read: its message, the answer, its confirmation.
struct Peer {
  Fd fd;
  // Fixed when the connection is accepted; data arriving later does not extend it.
  std::chrono::steady_clock::time_point deadline;
  // Bytes not used yet. Once the message is taken off, what remains must be the confirmation.
  std::string received;
  std::optional<SecondLaunch> launch;  // set once the message is complete and answered
};

enum class Progress { waiting, done, dropped };

constexpr std::string_view kNotCarriedOut = "A second launch gave up before confirming; it is not carried out";

// Reads what the peer has sent so far and moves it along.
Progress advance(Peer& peer, const std::function<void(SecondLaunch)>& hand_on) {
  char buffer[4096];
  bool hung_up = false;
  // Bounds the memory per peer: 4 bytes of length, the largest body and 1 byte of confirmation.
  // The last read can overshoot this by at most one buffer.
  while (peer.received.size() <= kMaxMessage + 5) {
    auto n = ::recv(peer.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      hung_up = true;
      break;
    }
    if (n == 0) {
      // Only noted here, because bytes sent before the close still count: a launch normally sends
      // kGo and closes at once.
      hung_up = true;
      break;
    }
    peer.received.append(buffer, static_cast<std::size_t>(n));
  }

  if (!peer.launch) {
    const std::size_t have = peer.received.size();
    const auto size = have >= 4 ? Reader(std::string_view(peer.received).substr(0, 4)).u32().value_or(0) : 0;
    if (have >= 4 && size > kMaxMessage) {
      log::warn(kLogTarget, "A second launch sent an oversized message ({} bytes)", size);
      return Progress::dropped;
    }
    // A body of 18 bytes needs 22 received. With fewer, the peer waits for more or, having hung
    // up, is dropped.
    if (have < 4 || have < 4 + std::size_t{size}) {
      if (!hung_up) return Progress::waiting;
      log::warn(kLogTarget, "A second launch sent an incomplete message");
      return Progress::dropped;
    }
    auto launch = decode(std::string_view(peer.received).substr(4, size));
    if (!launch) {
      log::warn(kLogTarget, "A second launch sent a malformed message");
      return Progress::dropped;
    }
    peer.received.erase(0, 4 + std::size_t{size});
    peer.launch = std::move(*launch);
    // A hang-up seen before the answer goes out drops the launch, even if a kGo byte is already
    // here.
    if (hung_up || !write_all(peer.fd.get(), std::string_view(&kAck, 1))) {
      log::warn(kLogTarget, "{}", kNotCarriedOut);
      return Progress::dropped;
    }
  }
  if (peer.received.empty()) {
    if (!hung_up) return Progress::waiting;
    log::warn(kLogTarget, "{}", kNotCarriedOut);
    return Progress::dropped;
  }
  // Exactly one byte is accepted, so "gg" is refused as well.
  if (peer.received != std::string(1, kGo)) {
    log::warn(kLogTarget, "A second launch sent a malformed message");
    return Progress::dropped;
  }
  hand_on(std::move(*peer.launch));
  return Progress::done;
}

}  // namespace

void InstanceGuard::serve_loop() {
  // Used by this thread alone, so it needs no lock; returning closes the connections still open.
  std::vector<Peer> peers;
  auto hand = [this](SecondLaunch launch) { hand_on(std::move(launch)); };
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    // Expired peers go first, so the time left below is above zero for those that remain.
    std::erase_if(peers, [now](const Peer& p) {
      if (now < p.deadline) return false;
      log::warn(kLogTarget, "{}",
                p.launch ? "A second launch did not confirm in time; it is not carried out"
                         : "A second launch did not send its message in time");
      return true;
    });
    int timeout_ms = -1;
    for (const auto& p : peers) {
      // Rounded up: 0.4 ms left becomes 1, where 0 would make poll() return at once, over and
      // over. The nearest deadline wins, so 1500 and 700 give 700.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
      timeout_ms = timeout_ms < 0 ? static_cast<int>(left) : std::min(timeout_ms, static_cast<int>(left));
    }

    // Index 0 is the listening socket, 1 the stop pipe, and peer i sits at i + 2.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (const auto& p : peers) fds.push_back({p.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      log::error(kLogTarget, "Failed to wait for second launches: {}", errno_text(errno));
      return;
    }
    if (fds[1].revents != 0) return;

    // Peers first: their indexes match `fds` only until one is removed.
    std::vector<bool> finished(peers.size(), false);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      finished[i] = advance(peers[i], hand) != Progress::waiting;
    }
    // Goes from the back, so that removing a peer leaves the smaller indexes valid.
    for (std::size_t i = peers.size(); i-- > 0;) {
      if (finished[i]) peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
    }

    if ((fds[0].revents & POLLIN) == 0) continue;
    // Takes one connection per round; others stay queued, and poll() reports them again.
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.get() < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    // The user id comes from the kernel, not from anything the peer sends.
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      log::warn(kLogTarget, "Refused a second launch from another user (uid {})", peer.uid);
      continue;
    }
    // Leaving the scope closes the connection, and the launch, getting no answer, reports that it
    // could not hand over.
    if (peers.size() >= kMaxConnections) {
      log::warn(kLogTarget, "Refused a second launch: {} are already being read", peers.size());
      continue;
    }
    // Reads the clock anew, since `now` dates from before poll() and may be long past.
    peers.push_back(Peer{std::move(conn), std::chrono::steady_clock::now() + kConnectionDeadline, {}, {}});
  }
}

}  // namespace vellacor::single_instance
