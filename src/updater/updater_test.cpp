/*
 * Exercises the updater from reading a manifest to replacing an installed file, against HTTP
 * servers on the loopback interface. UpdateServer signs a package and answers each request from
 * its current fields, so a test changes those fields first, then runs check and hands the result
 * to download_and_install. Installed supplies a temporary directory with one old program, whose
 * content and file count show whether a refused install changed anything. The module tests run the
 * same two steps as page commands through ModuleFixture, which sets the process-wide APPIMAGE
 * variable, so two fixtures must not be alive at once.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/temp_dir.hpp"
#include "desktop/testing.hpp"
#include "updater/module.hpp"
#include "updater/testing_minisign.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

namespace vellacor::updater {
namespace {

using network::test_support::LoopbackHttpServer;
using network::test_support::RefusingPort;
using network::test_support::ScriptedReply;
using test_support::b64;
using test_support::TestKeyPair;

// Builds a manifest with a single platform entry. The platform defaults to the one the test runs
// on, so a test that wants a manifest without a usable entry passes another name.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::string& platform = current_platform()) {
  nlohmann::json m = {{"version", version},
                      {"notes", "Faster start"},
                      {"pub_date", "2026-12-01T10:00:00Z"},
                      {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
  return m.dump();
}

// Each row pairs a manifest with a running version. Build metadata does not make a version newer,
// a pre-release sorts before its release, and 0.10.0 beats 0.9.0 because the parts are compared as
// numbers; compared as text, "0.10.0" would come first.
TEST(UpdateManifest, OnlyANewerVersionForThisPlatformIsOffered) {
  const auto url = std::string("https://example.invalid/Vellacor.AppImage");
  struct Case {
    const char* name;
    std::string text;
    std::string current;
    // The three results of read_manifest: none is a success holding an empty optional, offered a
    // success holding an update, and error a failure. "Up to date" is thus kept apart from "could
    // not be read".
    enum { none, offered, error } outcome;
  } cases[] = {
      {"newer patch", manifest("0.1.2", url, "sig"), "0.1.1", Case::offered},
      {"newer with a v", manifest("v0.2.0", url, "sig"), "0.1.1", Case::offered},
      {"same version", manifest("0.1.1", url, "sig"), "0.1.1", Case::none},
      {"same version with build metadata", manifest("0.1.1+build.7", url, "sig"), "0.1.1", Case::none},
      {"older", manifest("0.1.0", url, "sig"), "0.1.1", Case::none},
      {"pre-release of the running version", manifest("0.1.1-rc.1", url, "sig"), "0.1.1", Case::none},
      {"release after a pre-release", manifest("0.1.1", url, "sig"), "0.1.1-rc.1", Case::offered},
      {"numeric, not textual, order", manifest("0.10.0", url, "sig"), "0.9.0", Case::offered},
      {"not JSON", "<html>", "0.1.1", Case::error},
      {"no version", R"({"platforms":{}})", "0.1.1", Case::error},
      {"bad version", manifest("one", url, "sig"), "0.1.1", Case::error},
      {"other platform only", manifest("0.2.0", url, "sig", "windows-x86_64"), "0.1.1", Case::error},
      {"plain http package", manifest("0.2.0", "http://example.invalid/p", "sig"), "0.1.1", Case::error},
      {"no signature", manifest("0.2.0", url, ""), "0.1.1", Case::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_manifest(c.text, c.current, current_platform());
    switch (c.outcome) {
      case Case::none:
        ASSERT_TRUE(r) << r.error();
        // The outer value is the success checked above; the inner optional is what must be empty
        // here.
        EXPECT_FALSE(*r);
        break;
      case Case::offered:
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(*r);
        EXPECT_EQ((*r)->url, url);
        // The running version travels with the offer, so it must be the one passed in, not the one
        // in the manifest.
        EXPECT_EQ((*r)->current_version, c.current);
        EXPECT_EQ((*r)->body, "Faster start");
        EXPECT_EQ((*r)->date, "2026-12-01T10:00:00Z");
        break;
      case Case::error:
        EXPECT_FALSE(r);
        break;
    }
  }
}

TEST(UpdateManifest, PlainHttpOnlyToThisMachine) {
  for (auto url : {"https://a.example/x", "http://127.0.0.1:9/x", "http://localhost/x", "http://[::1]:80/x"})
    EXPECT_TRUE(is_allowed_update_url(url)) << url;
  for (auto url : {"http://a.example/x", "http://127.0.0.1.evil.example/x", "http://localhost@evil.example/x",
                   "ftp://a.example/x", "file:///etc/passwd", "https://", ""})
    EXPECT_FALSE(is_allowed_update_url(url)) << url;
}

// A loopback update server with one package, its manifest and a key pair.
struct UpdateServer {
  // Members are initialised in the order they are declared: the key and the package must stay
  // above the signature, which is made from both.
  TestKeyPair key = TestKeyPair::generate();
  // 200019 bytes in all: 19 for the two script lines and 200000 of filler.
  std::string package = "#!/bin/sh\necho new\n" + std::string(200000, 'p');
  // Kept apart from package, which the signature covers, so that a test can alter the bytes sent
  // while the signature stays as it was.
  std::string served_package = package;  // what the server hands out
  // The trusted comment names file pkg and version 0.2.0, matching package_path and version below.
  // A test that changes either of those and still expects an install has to sign again.
  std::string signature = b64(key.sign(package, "timestamp:1700000000\tfile:pkg\tversion:0.2.0"));
  std::string manifest_text;  // when set, served instead of the manifest
  std::string version = "0.2.0";
  std::uint16_t manifest_status = 200;
  std::string package_path = "/pkg";
  // When set, the manifest names a server of its own for the package, which
  // sends the head and this many bytes, then nothing more until it goes away.
  std::optional<std::size_t> stall_after;
  std::atomic<bool> closing{false};
  // Runs before any member is destroyed. The two servers are declared last and so go first, while
  // the flag is already set and the fields their handlers read still exist; a handler asleep in
  // the stalling loop sees the flag within about 50 ms.
  ~UpdateServer() { closing = true; }
  LoopbackHttpServer stalling{[this](const network::test_support::CapturedRequest&) {
    // The prefix and the full length are copied when the request arrives, so the reply does not
    // depend on later changes to the fields. The head promises the full length but only the prefix
    // follows, which leaves the client waiting for the rest.
    return ScriptedReply::stream([this, sent = served_package.substr(0, stall_after.value_or(0)),
                                  length = served_package.size()](const auto& send) {
      send(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       length, sent));
      // Holds the connection open for at most 1200 × 50 ms, one minute, unless the server object
      // goes away sooner.
      for (int i = 0; i < 1200 && !closing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
  }};
  LoopbackHttpServer server{[this](const network::test_support::CapturedRequest& r) {
    if (r.target == "/vellacor/latest.json") {
      // Picks the server that the manifest names for the package. The choice is made per request,
      // so setting or resetting stall_after takes effect at the next check, not for an update
      // already found.
      const std::string base = stall_after ? stalling.url() : server.url();
      auto reply = ScriptedReply::json(manifest_status, manifest_text.empty()
                                                            ? manifest(version, base + package_path, signature)
                                                            : manifest_text);
      // An answer with status 204 carries no body.
      if (manifest_status == 204) reply.body.clear();
      return reply;
    }
    if (r.target == package_path) {
      ScriptedReply reply;
      reply.content_type = "application/octet-stream";
      reply.body = served_package;
      return reply;
    }
    return ScriptedReply::json(404, "{}");
  }};

  // The running version is fixed at 0.1.1, so the default 0.2.0 counts as newer. Passing a
  // different public key makes an updater that does not match the key the package was signed with.
  Updater updater(const std::string& public_key) const {
    return Updater({server.url() + "/vellacor/latest.json", public_key, "0.1.1"});
  }
  Updater updater() const { return updater(key.public_file()); }
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which differs
// from both the old program and the package.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Updater, CheckReadsTheManifestFromTheServer) {
  UpdateServer s;
  auto r = s.updater().check();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "0.2.0");
  EXPECT_EQ((*r)->current_version, "0.1.1");

  // From here on one server is changed step by step; each call of updater() makes a new Updater,
  // so no result is carried over from the check before.
  s.version = "0.1.1";
  r = s.updater().check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);

  // "No content" is a second way for the server to say that there is no update, and must not be
  // taken for an empty, unreadable manifest.
  s.manifest_status = 204;
  r = s.updater().check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);

  s.manifest_status = 500;
  r = s.updater().check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("checking for updates"), std::string::npos) << r.error();

  // A connection that is refused must be worded differently from a server that answered with an
  // error status, as 500 did above.
  RefusingPort refusing;
  r = Updater({refusing.url() + "/vellacor/latest.json", s.key.public_file(), "0.1.1"}).check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Could not reach"), std::string::npos) << r.error();

  // Refused for its plain http address on a host other than this machine.
  r = Updater({"http://updates.example/vellacor/latest.json", s.key.public_file(), "0.1.1"}).check();
  EXPECT_FALSE(r);
}

// The server accepts the request but does not answer, so the check can end only through
// manifest_timeout, shortened here to 300 ms to keep the test quick.
TEST(Updater, CheckGivesUpOnASlowServer) {
  LoopbackHttpServer silent([](const network::test_support::CapturedRequest&) { return ScriptedReply::hang(); });
  UpdaterConfig config{silent.url() + "/vellacor/latest.json", TestKeyPair::generate().public_file(), "0.1.1"};
  config.manifest_timeout = std::chrono::milliseconds(300);
  auto r = Updater(config).check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

// An installed program for the tests to replace. The mode 0700 differs from the 0755 expected
// after an install, so the mode check cannot pass by leaving the old file's mode alone.
struct Installed {
  core::TempDir dir{"updater-install"};
  std::filesystem::path target = dir.path() / "Vellacor.AppImage";
  Installed() {
    // The unnamed stream is closed at the end of this statement, so the text is on file before the
    // mode is changed.
    std::ofstream(target, std::ios::binary) << "old program";
    ::chmod(target.c_str(), 0700);
  }
  // Counts the directory's entries without going into subdirectories. One means the target alone;
  // a leftover temporary file would make it two.
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
  }
};

TEST(Updater, AVerifiedPackageReplacesTheAppImageWithProgress) {
  UpdateServer s;
  Installed installed;
  auto update = s.updater().check();
  // Two layers are tested: the check succeeded, and it found an update. The later double
  // dereference relies on both.
  ASSERT_TRUE(update && *update);
  std::vector<DownloadEvent::Kind> kinds;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  auto r = s.updater().download_and_install(**update, installed.target, [&](const DownloadEvent& e) {
    kinds.push_back(e.kind);
    // The total is taken from the started event, while the chunk lengths of all events are added
    // up. Both must come to the package size, so the started and finished events may not add bytes
    // of their own.
    if (e.kind == DownloadEvent::Kind::started) total = e.content_length;
    received += e.chunk_length;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(installed.target), s.package);
  struct stat st {};
  ASSERT_EQ(::stat(installed.target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(installed.files(), 1u);  // no temporary file left beside it
  // Started, at least one event in between, and finished.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), DownloadEvent::Kind::started);
  EXPECT_EQ(kinds.back(), DownloadEvent::Kind::finished);
  EXPECT_EQ(total, s.package.size());
  EXPECT_EQ(received, s.package.size());
}

// Each row spoils one thing between signing and installing. Whatever it is, the install must fail
// with the expected text and leave the old program as the only file in its directory.
TEST(Updater, NothingIsReplacedUnlessThePackageVerifies) {
  auto wrong_key = TestKeyPair::generate();
  struct Case {
    const char* name;
    // Applied before the check, because the signature reaches the updater through the manifest.
    std::function<void(UpdateServer&)> arrange;
    bool use_wrong_key;
    std::string error;
  } cases[] = {
      {"tampered package", [](UpdateServer& s) { s.served_package[100] ^= 1; }, false, "did not verify"},
      {"truncated package", [](UpdateServer& s) { s.served_package.pop_back(); }, false, "did not verify"},
      {"signed by another key", [&](UpdateServer& s) { s.signature = b64(wrong_key.sign(s.package)); }, false,
       "did not verify"},
      {"configured with another key", [](UpdateServer&) {}, true, "did not verify"},
      {"edited trusted comment",
       [](UpdateServer& s) {
         auto sig = s.key.sign(s.package, "file:ok");
         auto at = sig.find("file:ok");
         // Swaps seven characters for seven others inside the finished signature. The package
         // signature still holds; what no longer matches is the second signature, which covers the
         // trusted comment.
         s.signature = b64(sig.replace(at, 7, "file:no"));
       },
       false, "trusted comment"},
      {"no signature at all", [](UpdateServer& s) { s.signature = b64("garbage"); }, false, "signature"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateServer s;
    c.arrange(s);
    Installed installed;
    auto update = s.updater().check();
    ASSERT_TRUE(update && *update) << (update ? "none" : update.error());
    // The check above used the matching key in every row, so in the wrong-key row the failure
    // comes from the install.
    auto updater = c.use_wrong_key ? s.updater(wrong_key.public_file()) : s.updater();
    auto r = updater.download_and_install(**update, installed.target, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(read_file(installed.target), "old program");
    EXPECT_EQ(installed.files(), 1u);
  }
}

// A validly signed package is installed only as what it was signed as: an
// older package offered as a newer version, or another file, is refused.
TEST(Updater, TheSignatureMustNameTheOfferedVersionAndFile) {
  struct Case {
    // Signed as the trusted comment and also used as the label of the row in a failure message.
    const char* comment;
    // Path of the package in the manifest's URL. Its last part is compared with the signed file
    // name after percent-decoding: "%2D" stands for "-", so /Vellacor%2D0.2.0.AppImage matches
    // file:Vellacor-0.2.0.AppImage.
    std::string path;
    std::string version;
    const char* error;  // empty: installed
  } cases[] = {
      {"timestamp:1\tfile:pkg\tversion:0.2.0", "/pkg", "0.2.0", ""},
      {"file:pkg version:v0.2.0", "/pkg", "v0.2.0", ""},
      {"timestamp:1\tfile:Vellacor_0.2.0_amd64.AppImage", "/Vellacor_0.2.0_amd64.AppImage", "0.2.0", ""},
      {"file:Vellacor-0.2.0.AppImage", "/Vellacor%2D0.2.0.AppImage", "0.2.0", ""},
      {"timestamp:1\tfile:pkg\tversion:0.0.1", "/pkg", "9.9.9", "another version"},  // old package, new number
      {"timestamp:1\tfile:Vellacor_0.0.1_amd64.AppImage", "/Vellacor_0.0.1_amd64.AppImage", "9.9.9", "another version"},
      {"file:Vellacor_10.2.0.AppImage", "/Vellacor_10.2.0.AppImage", "0.2.0", "another version"},
      {"file:Vellacor_0.2.0.1.AppImage", "/Vellacor_0.2.0.1.AppImage", "0.2.0", "another version"},
      {"file:pkg version:0.2.0 version:0.2.1", "/pkg", "0.2.0", "another version"},  // the last one counts
      {"timestamp:1\tfile:pkg", "/pkg", "0.2.0", "another version"},
      {"timestamp:1\tfile:other\tversion:0.2.0", "/pkg", "0.2.0", "another file"},
      {"Vellacor 0.2.0", "/pkg", "0.2.0", "another file"},
      {"version:0.2.0", "/pkg", "0.2.0", "another file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    UpdateServer s;
    s.package_path = c.path;
    s.version = c.version;
    // Signing again with the server's own key keeps the signature valid in every row, so a refusal
    // can come only from what the comment says.
    s.signature = b64(s.key.sign(s.package, c.comment));
    Installed installed;
    auto update = s.updater().check();
    ASSERT_TRUE(update && *update) << (update ? "none" : update.error());
    auto r = s.updater().download_and_install(**update, installed.target, {});
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(read_file(installed.target), s.package);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      EXPECT_EQ(read_file(installed.target), "old program");
      EXPECT_EQ(installed.files(), 1u);
    }
  }
}

// A package server that sends a kilobyte and then nothing: the install
// gives up after the stall limit instead of waiting for ever, and so does a
// cancel, both leaving the AppImage and its directory as they were.
TEST(Updater, AStalledOrCancelledDownloadEndsAndChangesNothing) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stall_limit;
    bool cancel_after_first_bytes;
    std::string error;
  };
  // The 700 ms limit is shown as 1 s, not cut down to 0 s. In the second row the limit is a
  // minute, far beyond the cancel, so a stall cannot end that download first.
  const Case cases[] = {
      {"stalled", std::chrono::milliseconds(700), false, "The update download stalled: nothing arrived for 1 s"},
      {"cancelled", std::chrono::milliseconds(60'000), true, "The update download was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateServer s;
    // Must be set before the check, since the manifest decides which server the package comes
    // from.
    s.stall_after = 1024;
    Installed installed;
    UpdaterConfig config{s.server.url() + "/vellacor/latest.json", s.key.public_file(), "0.1.1"};
    config.download_stall_timeout = c.stall_limit;
    Updater updater(config);
    auto update = updater.check();
    ASSERT_TRUE(update && *update);
    std::atomic<bool> stop{false};
    std::uint64_t received = 0;
    std::thread canceller;
    auto r = updater.download_and_install(
        **update, installed.target,
        [&](const DownloadEvent& e) {
          received += e.chunk_length;
          // Waits for the full 1024 bytes, which may arrive in several pieces. The joinable test
          // keeps a later event with the same sum from assigning a second thread over a running
          // one, which would end the program.
          if (c.cancel_after_first_bytes && received == 1024 && !canceller.joinable())
            canceller = std::thread([&] {
              // The pause lets the download go idle before the flag is set, so the cancel has to
              // be noticed without any new bytes arriving.
              std::this_thread::sleep_for(std::chrono::milliseconds(300));
              stop = true;
            });
        },
        &stop);
    // Joined before the first ASSERT: that macro returns from the test on failure, and destroying
    // a thread that is still joinable terminates the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(received, 1024u);
    EXPECT_EQ(read_file(installed.target), "old program");
    EXPECT_EQ(installed.files(), 1u);
  }
}

// A redirect off https is refused (here: from the loopback server to plain
// http, which the download never follows).
TEST(Updater, ADownloadFollowsNoRedirectToPlainHttp) {
  UpdateServer s;
  std::atomic<int> redirected_to{0};
  // Serves the genuine package under the signed name, so a redirect that was followed would lead
  // to a successful install. The failure below therefore says something about the redirect, not
  // about the package.
  LoopbackHttpServer elsewhere([&](const network::test_support::CapturedRequest&) {
    ++redirected_to;
    ScriptedReply reply;
    reply.content_type = "application/octet-stream";
    reply.body = s.package;
    return reply;
  });
  s.package_path = "/moved";
  LoopbackHttpServer mover([&](const network::test_support::CapturedRequest&) {
    return ScriptedReply::raw("HTTP/1.1 302 Found\r\nLocation: " + elsewhere.url() +
                              "/pkg\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  Installed installed;
  // The check supplies a valid signature and version; the address is then replaced by that of the
  // redirecting server.
  auto update = s.updater().check();
  ASSERT_TRUE(update && *update);
  (*update)->url = mover.url() + "/pkg";
  auto r = s.updater().download_and_install(**update, installed.target, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(redirected_to.load(), 0);
  EXPECT_EQ(read_file(installed.target), "old program");
  EXPECT_EQ(installed.files(), 1u);
}

TEST(Updater, AManifestLargerThanTheCapIsRefused) {
  UpdateServer s;
  // The padding added below brings the text to exactly kMaxManifestBytes. The subtraction needs a
  // manifest no longer than the cap, as the sizes are unsigned and would wrap.
  const std::string valid = manifest("0.2.0", s.server.url() + "/pkg", s.signature);
  // Within the cap, padded with white space, it is read as before.
  s.manifest_text = valid + std::string(kMaxManifestBytes - valid.size(), ' ');
  auto r = s.updater().check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  // One byte over the cap, and still valid JSON, so size is the one reason left to refuse it.
  s.manifest_text += ' ';
  r = s.updater().check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("larger than"), std::string::npos) << r.error();
}

TEST(Updater, WithoutAnAppImageNothingIsDownloaded) {
  UpdateServer s;
  auto update = s.updater().check();
  ASSERT_TRUE(update && *update);
  // The check has already made a request. Comparing with the count taken here shows that the
  // install failed before it contacted the server.
  auto before = s.server.requests().size();
  auto r = s.updater().download_and_install(**update, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("AppImage"), std::string::npos);
  EXPECT_EQ(s.server.requests().size(), before);
}

TEST(Updater, TheAppImageComesFromTheEnvironmentOnlyWhenItIsAFile) {
  Installed installed;
  // An unset variable and one set to nothing are separate rows. A relative path and an existing
  // directory are refused as well; only the absolute path of a regular file is accepted.
  struct Case {
    std::optional<std::string> value;
    bool found;
  } cases[] = {{std::nullopt, false}, {"", false}, {"relative/Vellacor.AppImage", false},
               {installed.dir.path().string(), false}, {installed.target.string(), true}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("APPIMAGE", c.value->c_str(), 1);
    else
      ::unsetenv("APPIMAGE");
    auto p = installed_package_from_environment();
    EXPECT_EQ(p.has_value(), c.found) << c.value.value_or("(unset)");
    if (c.found && p) {
      EXPECT_EQ(*p, installed.target);
    }
  }
  ::unsetenv("APPIMAGE");
}

// The pages' install command on an application: the main window's page
// calls it through the access check, as the footer does.
class ModuleFixture {
 public:
  explicit ModuleFixture(UpdaterConfig config) {
    ::setenv("APPIMAGE", installed.target.c_str(), 1);
    // Grants the two updater commands to the window labelled main, the label under which call()
    // sends them.
    auto table = std::make_shared<desktop::AccessTable>();
    for (const char* c : {"check", "download_and_install"})
      table->granted_commands[std::string("plugin:updater|") + c] = {
          desktop::GrantedCommand{std::nullopt, {"main"}, {}, std::nullopt}};
    app_ = std::make_unique<desktop::test_support::HeadlessApp>(
        [table](desktop::AppBuilder& b) { b.access(desktop::AccessSetup{table, {}, {}, ""}); });
    desktop::WindowConfig main;
    main.label = "main";
    (void)app().create_window(main);
    register_updater_module(app(), std::move(config));
  }
  // The environment outlives the fixture, so the variable is removed for the tests that follow.
  ~ModuleFixture() { ::unsetenv("APPIMAGE"); }

  desktop::App app() const { return app_->app(); }
  // The future yields a success flag and a value: the command's result, or the error text when the
  // flag is false.
  std::future<std::pair<bool, desktop::Json>> call(const char* command) {
    return app_->backend().call("main", std::string("plugin:updater|") + command, desktop::Json::object());
  }
  // A check, then the install of what it found.
  std::future<std::pair<bool, desktop::Json>> check_and_install() {
    // Waits for the check to finish. The install command is sent without arguments, so the module
    // itself has to hold the update found here.
    auto checked = call("check").get();
    EXPECT_TRUE(checked.first) << checked.second;
    return call("download_and_install");
  }

  Installed installed;

 private:
  // Declared after installed and so destroyed before it: the application is gone by the time the
  // temporary directory is removed.
  std::unique_ptr<desktop::test_support::HeadlessApp> app_;
};

UpdaterConfig config_for(const UpdateServer& s, std::chrono::milliseconds stall_limit) {
  UpdaterConfig config{s.server.url() + "/vellacor/latest.json", s.key.public_file(), "0.1.1"};
  config.download_stall_timeout = stall_limit;
  return config;
}

// The fault: a package that stalled after a kilobyte kept the install
// pending, and every later one was refused until the program restarted.
TEST(UpdaterModule, AStalledInstallEndsAndTheNextOneIsAccepted) {
  UpdateServer s;
  s.stall_after = 1024;
  ModuleFixture f(config_for(s, std::chrono::milliseconds(700)));
  auto stalled = f.check_and_install().get();
  EXPECT_EQ(stalled, std::make_pair(false, desktop::Json("The update download stalled: nothing arrived for 1 s")));

  // The next check now gets a manifest that names the ordinary server, so the second install
  // receives the complete package.
  s.stall_after.reset();
  auto installed = f.check_and_install().get();
  EXPECT_EQ(installed, std::make_pair(true, desktop::Json(nullptr)));
  EXPECT_EQ(read_file(f.installed.target), s.package);
}

// A cancel (the application quitting) ends a download that still receives
// nothing, long before its stall limit, and lets the next install run.
TEST(UpdaterModule, ACancelEndsTheRunningInstall) {
  UpdateServer s;
  s.stall_after = 1024;
  // Ten minutes without data would be allowed, so within this test only the cancel can end the
  // download.
  ModuleFixture f(config_for(s, std::chrono::milliseconds(600'000)));
  // With no install running, a cancel reports success even when given no time to wait.
  EXPECT_TRUE(cancel_update_install(f.app(), std::chrono::milliseconds(0))) << "nothing to cancel";
  auto pending = f.check_and_install();
  // Shows that the download has reached the stalling server. Cancelling earlier might hit the
  // install before it had begun to receive.
  auto sent = [&] {
    return !s.stalling.requests().empty();
  };
  for (int i = 0; i < 500 && !sent(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(sent());
  // A second install is turned away while the first is running, and the first one goes on
  // undisturbed.
  EXPECT_EQ(f.call("download_and_install").get(),
            std::make_pair(false, desktop::Json("An update is already being installed")));
  // Allows the running install up to 30 s to end; true means that it did.
  EXPECT_TRUE(cancel_update_install(f.app(), std::chrono::milliseconds(30'000)));
  EXPECT_EQ(pending.get(), std::make_pair(false, desktop::Json("The update download was cancelled")));
  EXPECT_EQ(f.installed.files(), 1u);

  s.stall_after.reset();
  EXPECT_EQ(f.check_and_install().get(), std::make_pair(true, desktop::Json(nullptr)));
}

}  // namespace
}  // namespace vellacor::updater
