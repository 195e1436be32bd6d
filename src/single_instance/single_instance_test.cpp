/*
 * Runs the claim, forward and serve cycle end to end over real sockets in temporary directories,
 * with both sides in one process. Most tests take the first place through claim_first, serve into
 * an Inbox, then play later launches with forwards and compare what arrived. Handlers run on a
 * thread of the guard, so the Inbox is the locked meeting point between that thread and the test.
 * The raw-socket tests write the bytes themselves to reach bad framing, the time limit and a
 * missing confirmation, and count log warnings to see why a peer was dropped.
 */
#include "core/temp_dir.hpp"
#include "single_instance/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "signal_handle/signal_handle.hpp"
#include "transcription_coordinator/testing.hpp"

using namespace vellacor;
using single_instance::ClaimError;
using single_instance::Forwarded;
using single_instance::InstanceGuard;
using single_instance::SecondLaunch;
namespace fs = std::filesystem;

namespace {

using TempDir = vellacor::core::TempDir;

// Launches as the running instance sees them, in arrival order.
class Inbox {
 public:
  single_instance::Handler handler() {
    // Captures this rather than a copy, so launches land in the object the test later inspects.
    return [this](SecondLaunch l) {
      std::lock_guard lock(mutex_);
      launches_.push_back(std::move(l));
      changed_.notify_all();
    };
  }
  // Returns a copy once at least n launches are in, or whatever is there after 20 s. A timeout is
  // no error here: the caller's comparison then fails and prints what did arrive.
  std::vector<SecondLaunch> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return launches_.size() >= n; });
    return launches_;
  }
  // Does not wait, so it suits a check that nothing extra came in after an earlier wait_for.
  std::vector<SecondLaunch> now() {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SecondLaunch> launches_;
};

// Null when the claim failed or was forwarded to another instance, so callers assert on the result
// before using it.
std::unique_ptr<InstanceGuard> claim_first(const fs::path& dir) {
  auto claim = single_instance::claim_or_forward(dir, {{"/usr/bin/vellacor"}, "/", {}});
  // The streamed message is evaluated only when the check fails, which matters because error() may
  // not be called on a result that holds a value.
  EXPECT_TRUE(claim.has_value()) << claim.error().message;
  if (!claim || !std::holds_alternative<std::unique_ptr<InstanceGuard>>(*claim)) return nullptr;
  return std::move(std::get<std::unique_ptr<InstanceGuard>>(*claim));
}

// If the place were free, this call would itself become the first instance, drop that guard on
// return and report false.
bool forwards(const fs::path& dir, const SecondLaunch& launch) {
  auto claim = single_instance::claim_or_forward(dir, launch);
  EXPECT_TRUE(claim.has_value()) << claim.error().message;
  return claim && std::holds_alternative<Forwarded>(*claim);
}

TEST(SingleInstance, SecondLaunchReachesTheCoordinatorOfTheFirst) {
  TempDir runtime;
  auto dir = runtime.path() / "vellacor";
  auto coordinator = std::make_shared<transcription_coordinator::testing::RecordingCoordinator>();
  desktop::test_support::HeadlessApp app([&](desktop::AppBuilder& b) {
    b.manage<transcription_coordinator::TranscriptionCoordinator>(coordinator);
  });
  // Atomic because the handler raises it on the guard's thread while the test reads it here.
  std::atomic<int> shows{0};

  auto guard = claim_first(dir);
  ASSERT_TRUE(guard);
  guard->serve([a = app.app(), &shows](SecondLaunch l) {
    signal_handle::handle_second_instance(a, l.args, l.cwd, [&](const desktop::App&) { ++shows; });
  });

  EXPECT_TRUE(forwards(dir, {{"/usr/bin/vellacor", "--toggle-transcription"}, "/home/u", {}}));
  EXPECT_TRUE(forwards(dir, {{"/usr/bin/vellacor", "--cancel"}, "/home/u", {}}));
  // A forward can return before the handler has run, so the events are compared only after both
  // have been recorded.
  ASSERT_TRUE(coordinator->wait_for(2));
  EXPECT_EQ(coordinator->events(),
            (std::vector<std::string>{"input transcribe CLI pressed=true ptt=false", "cancel"}));
  // Neither flag may bring up the window; they only steer the coordinator.
  EXPECT_EQ(shows.load(), 0);
}

TEST(SingleInstance, LaunchesArriveWholeAndInConnectionOrder) {
  TempDir runtime;
  auto dir = runtime.path() / "vellacor";
  auto guard = claim_first(dir);
  ASSERT_TRUE(guard);
  Inbox inbox;
  guard->serve(inbox.handler());

  // Covers a deep link that appears both in the arguments and in its own list, an empty argument,
  // and a launch with nothing in it. The binary argument needs its explicit length of 8, since
  // construction from a plain C string would stop at the zero byte after "bin".
  const std::vector<SecondLaunch> sent = {
      {{"/usr/bin/vellacor", "--toggle-post-process"}, "/home/u/work", {}},
      {{"vellacor", "vellacor://auth?code=a%20b", "--no-tray"}, "/", {"vellacor://auth?code=a%20b"}},
      {{"vellacor", "", std::string("bin\0ary\xff", 8)}, "/tmp/with space", {}},
      {{}, "", {}},
  };
  // Each forward finishes before the next begins, which fixes the order expected below.
  for (const auto& launch : sent) EXPECT_TRUE(forwards(dir, launch));
  EXPECT_EQ(inbox.wait_for(sent.size()), sent);
}

TEST(SingleInstance, LaunchBeforeServingWaitsForIt) {
  TempDir runtime;
  auto dir = runtime.path() / "vellacor";
  auto guard = claim_first(dir);
  ASSERT_TRUE(guard);
  SecondLaunch launch{{"vellacor", "--toggle-transcription"}, "/srv", {}};
  // Runs on another thread because the call waits for an answer that only serve() brings; made
  // here, it would hold up the very line that starts serving.
  auto second = std::async(std::launch::async, [&] { return forwards(dir, launch); });
  Inbox inbox;
  guard->serve(inbox.handler());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(inbox.wait_for(1), std::vector<SecondLaunch>{launch});
}

TEST(SingleInstance, PlaceIsFreeAgainAfterTheFirstEnds) {
  TempDir runtime;
  auto dir = runtime.path() / "vellacor";
  {
    // The inner scope ends the first instance, and its destructor must remove the socket file.
    auto guard = claim_first(dir);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(fs::exists(dir / "instance.sock"));
  }
  EXPECT_FALSE(fs::exists(dir / "instance.sock"));
  auto next = claim_first(dir);
  ASSERT_TRUE(next);
  Inbox inbox;
  next->serve(inbox.handler());
  EXPECT_TRUE(forwards(dir, {{"vellacor"}, "/", {}}));
  EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST(SingleInstance, StaleSocketOfACrashedInstanceIsReplaced) {
  TempDir runtime;
  auto dir = runtime.path() / "vellacor";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  // An ordinary file is enough to occupy the path: bind() refuses any existing name, so the claim
  // succeeds only if the leftover is removed first. The temporary stream closes at the end of the
  // statement.
  std::ofstream(dir / "instance.sock") << "left over";
  auto guard = claim_first(dir);
  ASSERT_TRUE(guard);
  Inbox inbox;
  guard->serve(inbox.handler());
  EXPECT_TRUE(forwards(dir, {{"vellacor", "--debug"}, "/", {}}));
  EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST(SingleInstance, DirectoryIsPrivateToTheUser) {
  TempDir runtime;
  auto dir = runtime.path() / "vellacor";
  fs::create_directory(dir);
  // Starts at 0777, so an existing directory has to be tightened to 0700, not just accepted as
  // found.
  fs::permissions(dir, fs::perms::all);
  auto guard = claim_first(dir);
  ASSERT_TRUE(guard);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

struct UnavailableCase {
  const char* name;
  // Builds the obstacle under the given root and returns the directory to claim.
  std::function<fs::path(const fs::path&)> prepare;
};

TEST(SingleInstance, UnusablePlacesAreReportedAsUnavailable) {
  // The 120 letters alone exceed the 108 bytes that a Unix socket address holds on Linux, whatever
  // the root is.
  const std::vector<UnavailableCase> cases = {
      {"a file in the way",
       [](const fs::path& root) {
         std::ofstream(root / "vellacor") << "x";
         return root / "vellacor";
       }},
      {"missing parent", [](const fs::path& root) { return root / "gone" / "vellacor"; }},
      {"socket path too long", [](const fs::path& root) { return root / std::string(120, 'd'); }},
      {"a link instead of a directory",
       [](const fs::path& root) {
         // The link leads to a perfectly usable directory, so a refusal can only come from the
         // link itself.
         fs::create_directory(root / "real");
         fs::create_directory_symlink(root / "real", root / "vellacor");
         return root / "vellacor";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, since two of them create the same name "vellacor".
    TempDir root;
    auto claim = single_instance::claim_or_forward(c.prepare(root.path()), {{"vellacor"}, "/", {}});
    // Must be fatal: reading error() below is undefined if the claim succeeded.
    ASSERT_FALSE(claim.has_value());
    EXPECT_EQ(claim.error().kind, ClaimError::Kind::unavailable);
    EXPECT_FALSE(claim.error().message.empty());
  }
}

// The first instance in a private runtime directory, serving into an inbox,
// with its log captured.
class ServingInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    guard = claim_first(dir);
    // A fatal failure in SetUp makes the test framework skip the test body, so the tests can use
    // guard unchecked.
    ASSERT_TRUE(guard);
    guard->serve(inbox.handler());
  }

  TempDir runtime;
  // Initialised from runtime, which therefore has to be declared above it.
  fs::path dir = runtime.path() / "vellacor";
  log::Capture capture;
  Inbox inbox;
  // Declared last so that it is destroyed first: serving stops before the inbox that the handler
  // writes to goes away.
  std::unique_ptr<InstanceGuard> guard;
};

// Skips claim_or_forward and so its framing and confirmation. The caller owns the descriptor and
// closes it.
int connect_raw(const fs::path& dir) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir / "instance.sock").c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// A raw peer on the socket: whatever it sends, the instance neither crashes
// nor hands anything on, and the next real launch still gets through.
TEST_F(ServingInstance, MalformedMessagesAreDropped) {

  // Closing the sending side after the bytes lets the instance see the end of the message at once
  // instead of waiting for its time limit. A recv of 0 then means it hung up without answering.
  auto send_raw = [&](const std::string& bytes) {
    int fd = connect_raw(dir);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    EXPECT_EQ(::recv(fd, &ack, 1, 0), 0) << "no answer for a bad message";
    ::close(fd);
  };
  using namespace std::string_literals;
  send_raw("");                                          // nothing
  // A message is a big-endian 32-bit body length and then the body; this one announces almost 4
  // GiB.
  send_raw("\xff\xff\xff\xff"s);                         // oversized length
  // The body length of 8 is honest, but the count 0x7fffffff is followed by only 4 bytes. The s
  // suffix keeps the zero bytes that a plain C string would end at.
  send_raw("\x00\x00\x00\x08\x7f\xff\xff\xff\x00\x00\x00\x00"s);  // huge element count
  send_raw("\x00\x00\x00\x04\x00\x00\x00\x01"s);         // list cut short
  // One element of 65535 bytes is announced with none left in the body.
  send_raw("\x00\x00\x00\x08\x00\x00\x00\x01\x00\x00\xff\xff"s);  // element longer than the body

  SecondLaunch good{{"vellacor", "--cancel"}, "/", {}};
  EXPECT_TRUE(forwards(dir, good));
  EXPECT_EQ(inbox.wait_for(1), std::vector<SecondLaunch>{good});
  EXPECT_EQ(capture.count(log::Level::warn, "A second launch sent"), 5u);
}

// A peer that trickles its message a byte at a time can neither hold up real
// launches nor keep its connection: the time limit is for the whole message,
// so a peer that never pauses long is still cut off about 2 s after it
// connected (a limit per read would let it hold the socket for ever).
TEST_F(ServingInstance, SlowPeerBlocksNobodyAndIsCutOff) {
  using namespace std::chrono_literals;
  // Taken before connecting, so the measured time cannot come out shorter than the connection's
  // real life.
  const auto connected = std::chrono::steady_clock::now();
  int slow = connect_raw(dir);
  std::optional<std::chrono::steady_clock::duration> cut_after;
  std::thread trickle([&] {
    // Announces 64 bytes, then sends one every 100 ms: never complete in time.
    const std::string message = std::string("\x00\x00\x00\x40", 4) + std::string(64, 'x');
    // 68 bytes at 100 ms each take about 6.8 s, far beyond the limit of about 2 s.
    for (char byte : message) {
      char answer = 0;
      // Either sign shows the cut-off: a failed send, which MSG_NOSIGNAL keeps from raising
      // SIGPIPE, or a recv of 0. With MSG_DONTWAIT an open but quiet connection gives -1 and the
      // loop goes on.
      if (::send(slow, &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(slow, &answer, 1, MSG_DONTWAIT) == 0) {
        cut_after = std::chrono::steady_clock::now() - connected;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // Two real launches while the slow one is connected.
  std::this_thread::sleep_for(100ms);
  SecondLaunch a{{"vellacor", "--toggle-transcription"}, "/", {}};
  SecondLaunch b{{"vellacor", "--cancel"}, "/", {}};
  EXPECT_TRUE(forwards(dir, a));
  EXPECT_TRUE(forwards(dir, b));
  EXPECT_EQ(inbox.wait_for(2), (std::vector<SecondLaunch>{a, b}));

  // The join also makes cut_after readable here without a lock.
  trickle.join();
  ::close(slow);
  ASSERT_TRUE(cut_after) << "the slow peer kept its connection while it trickled";
  EXPECT_GE(*cut_after, 1900ms);
  // Leaves room for a busy machine yet stays below the 6.8 s the whole message would take.
  EXPECT_LE(*cut_after, 4s);
  EXPECT_EQ(capture.count(log::Level::warn, "did not send its message in time"), 1u);
  EXPECT_EQ(inbox.now().size(), 2u);
}

// A launch that gave up before taking the answer has already told its user
// that it failed: it must never be carried out later.
TEST_F(ServingInstance, LaunchThatGaveUpIsNotCarriedOut) {

  // The whole message of a toggle, then the peer hangs up without confirming
  // (as a launch does once its patience ran out).
  std::string body;
  // Most significant byte first, the order the instance expects for lengths and counts.
  auto put_u32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  // Two arguments, each after its length, then the one-byte working directory and a count of zero
  // deep links: 4 + 12 + 26 + 5 + 4 = 51 bytes of body.
  put_u32(body, 2);
  put_u32(body, 8);
  body += "vellacor";
  put_u32(body, 22);
  body += "--toggle-transcription";
  put_u32(body, 1);
  body += "/";
  put_u32(body, 0);
  std::string framed;
  put_u32(framed, static_cast<std::uint32_t>(body.size()));
  framed += body;

  // Hangs up once without reading the answer and once after reading it; taking the 'k' without
  // confirming is not enough.
  for (bool read_answer : {false, true}) {
    int fd = connect_raw(dir);
    ASSERT_EQ(::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
    if (read_answer) {
      char ack = 0;
      EXPECT_EQ(::recv(fd, &ack, 1, 0), 1);
      EXPECT_EQ(ack, 'k');
    }
    ::close(fd);
  }
  // And one that holds the connection open without confirming.
  int silent = connect_raw(dir);
  ASSERT_EQ(::send(silent, framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));

  SecondLaunch good{{"vellacor", "--cancel"}, "/", {}};
  // Sent while the silent peer is still connected, so it also shows that an unconfirmed launch
  // does not block the next.
  EXPECT_TRUE(forwards(dir, good));
  EXPECT_EQ(inbox.wait_for(1), std::vector<SecondLaunch>{good});
  char answer = 0;
  EXPECT_EQ(::recv(silent, &answer, 1, 0), 1);  // the answer, then the cut-off
  EXPECT_EQ(::recv(silent, &answer, 1, 0), 0);
  ::close(silent);
  // Two peers that hung up and one that stayed silent.
  EXPECT_EQ(capture.count(log::Level::warn, "it is not carried out"), 3u);
  EXPECT_EQ(inbox.now(), std::vector<SecondLaunch>{good});
}

}  // namespace
