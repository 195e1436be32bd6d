/*
 * Runs model downloads against a scripted HTTP server on the loopback interface and checks what
 * reaches the disk, the page events, the log and the server. A test hands its handler to start(),
 * which brings up the server and builds a ModelManager whose download URL points at it.
 * download_model() then collects the body in a ".partial" file, and a finished one becomes the
 * model file. Events arrive on another thread, so a test calls wait_complete() or settle() before
 * it reads them. The last test needs no server: it feeds transfer_outcome() hand-made ends of a
 * transfer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "core/temp_dir.hpp"
#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/model/transfer_end.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

using namespace vellacor;
using namespace vellacor::model;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using desktop::Json;
using network::test_support::CapturedRequest;
using network::test_support::LoopbackHttpServer;
using network::test_support::ScriptedReply;

namespace {

// The tests rely on the manager knowing kId as a model whose file is kFile. That name is both the
// last part of the request path and the file name under models().
constexpr const char* kId = "whisper-large-v3-turbo-q4";
constexpr const char* kFile = "ggml-large-v3-turbo-q4_0.bin";

using TempDir = vellacor::core::TempDir;

// A file that can't be opened reads as an empty string, so a missing model shows up as a failed
// comparison and not as an exception.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the server holds: a tiny Whisper model that passes the check every
// model file gets before it is loaded.
const std::string& tiny_model() {
  // Read once and kept until the process ends. serve() and the handlers hold references to these
  // bytes while server threads send them, so they have to outlive each single test.
  static const std::string bytes = read_all(fs::path(VELLACOR_FIXTURES_DIR) / "model_download_tiny.bin");
  return bytes;
}

// Another version of the same model: other bytes in its first and last
// tensor-free regions, so that a mix of the two versions differs from both.
std::string other_version(std::string model) {
  // Both replacements keep the length, so the two versions can't be told apart by size. The first
  // one lies in front of the 100,000-byte cut used by the resume test and the second one behind
  // it. replace() throws if the model is shorter than 1000 bytes.
  model.replace(1000, 4, "BBBB");
  model.replace(model.size() - 4, 4, "BBBB");
  return model;
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the bytes are on disk when this returns. It creates no directory.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds the status line and headers of a reply, up to and including the blank line. The lines in
// `extra` must each bring their own CRLF, because they are pasted in front of the Connection
// header unchanged.
std::string head(int status, std::string_view reason, std::optional<std::size_t> length,
                 std::string_view extra = {}) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  // Without a length the client learns the end of the body only from the closing connection, which
  // is what the close-delimited cases need.
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  return h + std::string(extra) + "Connection: close\r\n\r\n";
}

// Sends `body` in pieces of `piece` bytes.
void send_in_pieces(const ScriptedReply::Send& send, std::string_view body, std::size_t piece = 4096) {
  // substr() shortens the last piece by itself: 10,000 bytes go out as 4096, 4096 and 1808. A
  // false from send() ends the loop, so nothing more is sent to a client that has gone.
  for (std::size_t at = 0; at < body.size(); at += piece)
    if (!send(body.substr(at, piece))) return;
}

// A file server for one body: honours "Range: bytes=N-" with 206 unless
// told not to.
ScriptedReply serve(const CapturedRequest& req, const std::string& body, bool ranges = true) {
  // Stays 0 when there is no Range header or ranges are switched off, and then the whole body is
  // sent with 200.
  std::size_t from = 0;
  if (auto range = req.header("Range"); range && ranges) {
    // Skips the six characters of "bytes=", and stoul stops at the dash: "bytes=31-" gives 31.
    // Only this open-ended form is understood.
    from = std::stoul(range->substr(6));
    if (from >= body.size()) {
      const std::string range_head = "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
      return ScriptedReply::stream(
          [range_head](const auto& send) { send(head(416, "Range Not Satisfiable", 0, range_head)); });
    }
  }
  // The reply is sent after serve() has returned. `body` is captured by reference and must live
  // until then, while `from` and `ranges` are copied.
  return ScriptedReply::stream([from, &body, ranges](const auto& send) {
    const bool partial = from > 0 && ranges;
    // The last position in Content-Range is inclusive. For a body of 1000 bytes resumed at 400 it
    // reads "bytes 400-999/1000", and the Content-Length below is 600.
    const std::string range_head =
        partial ? "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                      std::to_string(body.size()) + "\r\n"
                : std::string();
    send(head(partial ? 206 : 200, partial ? "Partial Content" : "OK", body.size() - from, range_head));
    send_in_pieces(send, std::string_view(body).substr(from));
  });
}

// Directory iteration has no fixed order, so the names are sorted to make them comparable with a
// literal list. A missing directory throws.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One progress event as the page receives it. A total of 0 means that the server declared no
// length. The comparison is exact, the percentage included, so an expected percentage must round
// just as the reported one does.
struct Progress {
  std::uint64_t downloaded;
  std::uint64_t total;
  double percentage;
  bool operator==(const Progress&) const = default;
};

class ModelDownload : public ::testing::Test {
 protected:
  // May be called again within a test: emplace() ends the previous server before it starts the
  // next one. The manager has to be rebuilt with it, because the base URL is handed over at
  // creation.
  void start(LoopbackHttpServer::Handler handler) {
    server_.emplace(std::move(handler));
    auto created = ModelManager::create(
        {.app = app_.app(), .app_data_dir = data_.path(), .download_base_url = server_->url() + "/m"});
    ASSERT_TRUE(created) << created.error();
    manager_ = *created;
  }

  // These three paths restate the layout on disk that the tests expect: the finished model under
  // models(), and beside it the same name with ".partial" while bytes are still being collected.
  fs::path models() const { return data_.path() / "models"; }
  fs::path target() const { return models() / kFile; }
  fs::path partial() const { return models() / (std::string(kFile) + ".partial"); }

  // Gives the payloads in the order they were recorded, from the start of the test. Events of an
  // earlier download in the same test are still included.
  std::vector<Json> events(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& e : app_.backend().page_events())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  // Also checks that the events belong to kId, so a test that reads progress must not let another
  // model report any.
  std::vector<Progress> progress() const {
    std::vector<Progress> out;
    for (const auto& p : events(kDownloadProgressEvent)) {
      EXPECT_EQ(p["model_id"], kId);
      out.push_back({p["downloaded"].get<std::uint64_t>(), p["total"].get<std::uint64_t>(),
                     p["percentage"].get<double>()});
    }
    return out;
  }
  // Events travel through the event thread; wait for the last one expected.
  void wait_complete(std::size_t count = 1) {
    // `count` is the number of completions since the start of the test, so a test waiting for a
    // second download would have to pass 2.
    ASSERT_TRUE(app_.backend().wait_for_page_event(std::string(kDownloadCompleteEvent), 20s, count));
  }
  // For tests where no completion event is due, or where one must be shown to be absent. Once the
  // marker has come through, whatever the download emitted before it has come through too.
  void settle() {
    // A marker after everything the download emitted.
    app_.app().emit("test-marker", nullptr);
    // The wait asks for as many markers as have been emitted so far. With a fixed count of 1, a
    // second settle() would be satisfied by the first marker and return too early.
    ++markers_;
    ASSERT_TRUE(app_.backend().wait_for_page_event("test-marker", 20s, markers_));
  }

  // The running state can be seen in two places, the model's info and is_download_running(). Both
  // must be cleared however the download ended, or the model could not be downloaded again.
  void expect_idle() {
    auto info = manager_->get_model_info(kId);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->is_downloading);
    EXPECT_FALSE(manager_->is_download_running(kId));
  }

  // Members are built from top to bottom, so the settings store and the data directory exist
  // before the app does. They go in reverse order, so manager_ drops its reference before the
  // server, the app and the directory are destroyed.
  settings::test_support::ScopedSettingsStore store_;
  TempDir data_;
  desktop::test_support::HeadlessApp app_;
  // Declared before the server: its connection threads may still be sending
  // the body while the fixture is taken down.
  const std::string& body_ = tiny_model();
  std::optional<LoopbackHttpServer> server_;
  std::shared_ptr<ModelManager> manager_;
  std::size_t markers_ = 0;
};

}  // namespace

TEST_F(ModelDownload, FreshDownloadStreamsIntoThePartialFileAndRenamesIt) {
  // body_ refers to the static model bytes, so serve() may keep its reference for as long as the
  // server is sending.
  start([this](const CapturedRequest& r) { return serve(r, body_); });
  log::Capture capture;
  // The duration is measured only to bound the number of progress events further down.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager_->download_model(kId));
  const auto took = std::chrono::steady_clock::now() - began;
  wait_complete();

  EXPECT_EQ(read_all(target()), body_);
  EXPECT_FALSE(fs::exists(partial()));
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, std::string("/m/") + kFile);
  EXPECT_FALSE(reqs[0].header("Range"));

  // The first event comes before any byte has been counted and the last one after all of them. For
  // the upper bound below, a download of 250 ms may report at most 2 + 2 + 1 = 5 events.
  const auto p = progress();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p.front(), (Progress{0, body_.size(), 0.0}));
  EXPECT_EQ(p.back(), (Progress{body_.size(), body_.size(), 100.0}));
  // About 75 pieces: one event at the start, at most one per 100 ms, one at the end.
  EXPECT_LE(p.size(), 2u + static_cast<std::size_t>(took / 100ms) + 1u);
  EXPECT_EQ(events(kDownloadCompleteEvent), std::vector<Json>{kId});

  auto info = manager_->get_model_info(kId);
  EXPECT_TRUE(info->is_downloaded);
  EXPECT_EQ(info->partial_size, 0u);
  expect_idle();
  EXPECT_TRUE(capture.contains(log::Level::info, std::string("Starting fresh download of model ") + kId));
  EXPECT_TRUE(capture.contains(log::Level::info, std::string("Successfully downloaded model ") + kId + " to "));
}

TEST_F(ModelDownload, CutConnectionKeepsThePartialFileAndTheNextCallResumesWithARange) {
  const std::size_t cut = 100'000;
  std::atomic<int> call{0};
  start([&](const CapturedRequest& r) {
    // Only the first request is cut short. Its header promises the whole model but 100,000 bytes
    // follow, so the client can tell a broken transfer from a finished one.
    if (call++ == 0)
      return ScriptedReply::stream([&](const auto& send) {
        send(head(200, "OK", body_.size()));
        send_in_pieces(send, std::string_view(body_).substr(0, cut));
      });
    return serve(r, body_);
  });

  auto first = manager_->download_model(kId);
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().empty());
  // What arrived before the break must be an exact prefix of the model, because the resume appends
  // to it and asks for nothing in front of it.
  EXPECT_EQ(read_all(partial()), body_.substr(0, cut));
  EXPECT_FALSE(fs::exists(target()));
  expect_idle();
  // Events of the failed attempt may still be on their way. Without this wait some could arrive
  // after the count is taken, and p[before] would not be the first event of the resume.
  settle();
  const auto before = progress().size();

  log::Capture capture;
  ASSERT_TRUE(manager_->download_model(kId));
  wait_complete();
  EXPECT_EQ(read_all(target()), body_);
  EXPECT_EQ(server_->requests().at(1).header("Range"), "bytes=" + std::to_string(cut) + "-");
  const auto p = progress();
  ASSERT_GT(p.size(), before + 1);
  // A resumed download starts its report at the bytes it already has. The total is that of the
  // whole file, not of the remaining part that the 206 reply announces as its length.
  EXPECT_EQ(p[before], (Progress{cut, body_.size(), cut * 100.0 / static_cast<double>(body_.size())}));
  EXPECT_EQ(p.back(), (Progress{body_.size(), body_.size(), 100.0}));
  EXPECT_TRUE(capture.contains(log::Level::info,
                               std::string("Resuming download of model ") + kId + " from byte " + std::to_string(cut)));
}

// The first attempt gets version A and breaks; the server may meanwhile hold
// version B. A resume continues A only with A's own tail.
TEST_F(ModelDownload, AResumeContinuesOnlyTheSameFileFromTheByteAskedFor) {
  const std::string a = body_;
  const std::string b = other_version(body_);
  // Makes sure that the part in front of the cut tells A from B. If it did not, A's head with B's
  // tail would equal B and the test could not notice the mix.
  ASSERT_NE(a.substr(0, 100'000), b.substr(0, 100'000));
  const std::size_t cut = 100'000;
  const std::string a_date = "Mon, 01 Jun 2026 10:00:00 GMT", b_date = "Tue, 02 Jun 2026 10:00:00 GMT";
  auto range = [](std::size_t from, const std::string& body) {
    return "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
           std::to_string(body.size()) + "\r\n";
  };
  enum class Resume {
    honours_if_range,    // a validator that no longer matches gives the whole file with 200
    ignores_if_range,    // 206 of whatever it holds now, with its validators
  };
  // One pairing of validators and server behaviour. `if_range` is compared directly with the
  // recorded optional header.
  struct Case {
    std::string name;
    std::string a_validators, b_validators;  // header lines
    bool changed;                            // B is on the server at the resume
    Resume resume;
    std::optional<std::string> if_range;     // what the resume sends
  };
  // A strong ETag is sent back as it came. A weak one, marked W/, may not be used in If-Range by
  // the rules of HTTP, so the last row expects the date although an ETag was given. Where If-Range
  // is ignored, B's tail arrives as a well-formed 206, and only its differing validators reveal
  // the change.
  const std::vector<Case> cases{
      {"same file by ETag", "ETag: \"a1\"\r\n", "", false, Resume::honours_if_range, "\"a1\""},
      {"changed file by ETag", "ETag: \"a1\"\r\n", "ETag: \"b1\"\r\n", true, Resume::honours_if_range, "\"a1\""},
      {"changed file, If-Range ignored", "ETag: \"a1\"\r\n", "ETag: \"b1\"\r\n", true, Resume::ignores_if_range,
       "\"a1\""},
      {"changed file by date, If-Range ignored", "Last-Modified: " + a_date + "\r\n",
       "Last-Modified: " + b_date + "\r\n", true, Resume::ignores_if_range, a_date},
      {"weak ETag: the date is sent", "ETag: W/\"a1\"\r\nLast-Modified: " + a_date + "\r\n",
       "ETag: W/\"b1\"\r\nLast-Modified: " + b_date + "\r\n", true, Resume::honours_if_range, a_date},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // A model left by the previous case would end the next download at once, without a request.
    fs::remove(target(), ec);
    // Both are atomic because the handler uses them on the server's threads while the test thread
    // changes now_b.
    std::atomic<int> call{0};
    std::atomic<bool> now_b{false};
    start([&](const CapturedRequest& r) {
      const int n = call++;
      if (n == 0)
        return ScriptedReply::stream([&](const auto& send) {
          send(head(200, "OK", a.size(), c.a_validators));
          send_in_pieces(send, std::string_view(a).substr(0, cut));
        });
      // Chosen when the request arrives. The stream lambda below copies the pointer, so a later
      // change of now_b can't switch versions in the middle of a reply.
      const std::string* body = now_b ? &b : &a;
      const std::string validators = now_b ? c.b_validators : c.a_validators;
      const auto asked = r.header("Range");
      const std::size_t from = asked ? std::stoul(asked->substr(6)) : 0;
      // A request without a range gets the whole file. So does a ranged one when the server
      // honours If-Range and the file has changed, since the validator sent can then only be A's.
      bool whole = !asked;
      if (asked && c.resume == Resume::honours_if_range && now_b) whole = true;
      return ScriptedReply::stream([body, validators, range, from, whole](const auto& send) {
        if (whole) {
          send(head(200, "OK", body->size(), validators));
          send_in_pieces(send, *body);
        } else {
          send(head(206, "Partial Content", body->size() - from, validators + range(from, *body)));
          send_in_pieces(send, std::string_view(*body).substr(from));
        }
      });
    });
    ASSERT_FALSE(manager_->download_model(kId));
    ASSERT_EQ(read_all(partial()), a.substr(0, cut));
    // The swap happens between the two calls: A's first 100,000 bytes are already on disk when the
    // server begins to offer B.
    now_b = c.changed;
    ASSERT_TRUE(manager_->download_model(kId));
    const auto reqs = server_->requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Range"), "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(reqs[1].header("If-Range"), c.if_range);
    const std::string& want = c.changed ? b : a;
    // Compared inside EXPECT_TRUE so that a mismatch prints this message and not two whole model
    // files.
    EXPECT_TRUE(read_all(target()) == want) << "the model file mixes or misses bytes";
    // A changed file costs a third request: the broken first one, the resume whose answer can't be
    // appended, and a fresh download. The last one must carry no If-Range, as nothing is being
    // continued any more.
    EXPECT_EQ(reqs.size(), c.changed ? 3u : 2u);
    if (reqs.size() == 3) {
      EXPECT_FALSE(reqs[2].header("If-Range"));
    }
    EXPECT_EQ(entries_of(models()), std::vector<std::string>{kFile}) << "nothing of the download is left beside it";
    // The handler refers to `call`, `now_b` and `c` of this turn, so the server has to go before
    // they do.
    server_.reset();
  }
}

TEST_F(ModelDownload, ServerWithoutRangesStartsAgainFromTheFirstByte) {
  start([this](const CapturedRequest& r) { return serve(r, body_, /*ranges=*/false); });
  // Comes after start(), because write_all() creates no directory and relies on models() being
  // there by then. The text is 31 bytes long, hence "bytes=31-" below.
  write_all(partial(), "stale bytes of an older attempt");
  log::Capture capture;
  ASSERT_TRUE(manager_->download_model(kId));
  wait_complete();
  EXPECT_EQ(read_all(target()), body_);
  auto reqs = server_->requests();
  // The 200 answer to the ranged request is not used as the download. A second request without a
  // range fetches the file, and progress begins at 0 and not at 31.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Range"), "bytes=31-");
  EXPECT_FALSE(reqs[1].header("Range"));
  EXPECT_EQ(progress().front(), (Progress{0, body_.size(), 0.0}));
  EXPECT_TRUE(capture.contains(log::Level::warn, std::string("Server doesn't support range requests for model ") +
                                                     kId + ", restarting download"));
}

TEST_F(ModelDownload, RangePastTheEndFinishesAWholePartialFileAndRefetchesAnyOther) {
  struct Case {
    const char* what;
    std::string partial;
    std::string extra_head;  // of the 416 answer
    std::size_t requests;    // 1: finished from the partial file; 2: fetched again
  };
  const std::string whole_range = "Content-Range: bytes */" + std::to_string(body_.size()) + "\r\n";
  // A 416 proves the partial file whole only if it states a length equal to the partial's size.
  // With four bytes of "junk" the partial is longer than the stated length, and in the last two
  // rows there is no length to compare with, so those are fetched again even where the bytes
  // happen to be right.
  const std::vector<Case> cases = {
      {"whole partial file", body_, whole_range, 1},
      {"longer than the model", body_ + "junk", whole_range, 2},
      {"length not given", body_, "", 2},
      {"length unknown", body_, "Content-Range: bytes */*\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(models());
    start([this, &c](const CapturedRequest& r) {
      // Any range is refused here, whatever its start. A refetch gets through only because it asks
      // without a Range header.
      if (r.header("Range"))
        return ScriptedReply::stream([&c](const auto& send) { send(head(416, "Range Not Satisfiable", 0, c.extra_head)); });
      return serve(r, body_);
    });
    fs::create_directories(models());
    write_all(partial(), c.partial);
    auto r = manager_->download_model(kId);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_all(target()), body_);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(server_->requests().size(), c.requests);
    EXPECT_TRUE(manager_->get_model_info(kId)->is_downloaded);
    expect_idle();
  }
}

TEST_F(ModelDownload, RefusedStatusesFailAndKeepThePartialFile) {
  // The q5 model is missing altogether, while kId fails only when a range is asked for. The
  // 1000-byte partial file below is what makes its request a ranged one.
  start([this](const CapturedRequest& r) {
    if (r.target.ends_with("q5_0.bin")) return ScriptedReply::json(404, "{}", "Not Found");
    if (r.header("Range")) return ScriptedReply::json(503, "{}", "Service Unavailable");
    return serve(r, body_);
  });
  write_all(partial(), body_.substr(0, 1000));
  log::Capture capture;
  auto refused = manager_->download_model(kId);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to download model: HTTP 503 Service Unavailable");
  // A refusal such as 503 says nothing about the bytes on disk. Unlike the 200 and 416 answers to
  // a range, it neither starts the file again nor touches the partial.
  EXPECT_EQ(read_all(partial()), body_.substr(0, 1000));
  expect_idle();

  auto missing = manager_->download_model("whisper-large-v3-turbo-q5");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to download model: HTTP 404 Not Found");
  // The body of an error page must not end up in a partial file, where a later resume would take
  // it for the start of the model.
  EXPECT_FALSE(fs::exists(models() / "ggml-large-v3-turbo-q5_0.bin.partial"));
  // Both refusals are in the log, with the model and the reason.
  EXPECT_TRUE(capture.contains(log::Level::warn, std::string("Download of model ") + kId +
                                                     " failed: Failed to download model: HTTP 503 Service Unavailable"));
  EXPECT_TRUE(capture.contains(log::Level::warn,
                               "Download of model whisper-large-v3-turbo-q5 failed: Failed to download model: HTTP 404 Not Found"));
}

TEST_F(ModelDownload, BodyWithoutLengthReportsZeroUntilTheLastEvent) {
  start([this](const CapturedRequest&) {
    return ScriptedReply::stream([this](const auto& send) {
      send(head(200, "OK", std::nullopt));
      send_in_pieces(send, body_);
    });
  });
  ASSERT_TRUE(manager_->download_model(kId));
  wait_complete();
  EXPECT_EQ(read_all(target()), body_);
  const auto p = progress();
  ASSERT_GE(p.size(), 2u);
  // With no declared length there is nothing to compute a share from, so both values stay 0 until
  // the end. The condition adds to i instead of subtracting from size(), which would wrap around
  // for an empty list.
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    EXPECT_EQ(p[i].total, 0u);
    EXPECT_EQ(p[i].percentage, 0.0);
  }
  // The end of the transfer is reported as 100 percent even here, while the total stays 0.
  EXPECT_EQ(p.back(), (Progress{body_.size(), 0, 100.0}));
}

TEST_F(ModelDownload, EmptyBodyIsNoModelAfterItsTwoEvents) {
  start([](const CapturedRequest&) {
    // With neither a length nor a body, the closed connection counts as a regular end. Only the
    // check of the finished file can reject it, which is why both progress events still appear.
    return ScriptedReply::stream([](const auto& send) { send(head(200, "OK", std::nullopt)); });
  });
  auto r = manager_->download_model(kId);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Downloaded file is not a usable model: ")) << r.error();
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(partial()));
  settle();
  EXPECT_EQ(progress(), (std::vector<Progress>{{0, 0, 0.0}, {0, 0, 100.0}}));
  EXPECT_TRUE(events(kDownloadCompleteEvent).empty());
}

// Replies that do not deliver the whole model: each fails with its reason,
// and nothing of it is taken for the model.
TEST_F(ModelDownload, AReplyThatIsNotTheWholeModelFailsAndIsNotKeptAsDownloaded) {
  const std::string& model = body_;
  const std::string size = std::to_string(model.size());
  // What may remain in models(). Nothing, if the collected bytes can't be trusted as a start. The
  // partial unchanged, if the reply was turned down before a byte of it was written. A longer or
  // shorter prefix of the model, if a good reply just broke off.
  enum class Left { nothing, partial_as_it_was, partial_for_resume };
  // `reply` gets the start position the client asked for, 0 if it asked for none. `error_start` is
  // only the beginning of the message, because the rest can depend on the client library or on the
  // bytes received.
  struct Case {
    std::string what;
    std::size_t resume_from;  // bytes of the model already in the partial file
    std::function<void(const ScriptedReply::Send&, std::size_t from)> reply;
    std::string error_start;
    Left left;
  };
  // Takes the total as text and both ends freely, so that a row can build a range that doesn't fit
  // the request or the model.
  auto range = [](std::size_t first, std::size_t last, const std::string& whole) {
    return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + whole + "\r\n";
  };
  const std::string not_model = "Downloaded file is not a usable model: ";
  const std::string no_continuation = "Download does not continue the file: ";
  // Two examples from the rows: bytes 1000-4095 need 3096 bytes, so an announced length of 5 is
  // turned down from the headers and the partial stays. Without an announced length the 5 bytes
  // are appended first, and the sum 1000 + 5 = 1005 against 4096 is noticed only at the end, when
  // the partial no longer holds only model bytes and is deleted.
  const std::vector<Case> cases{
      {"close-delimited reply of 2 KB", 0,
       [&](const auto& send, std::size_t) {
         send(head(200, "OK", std::nullopt));
         send(std::string_view(model).substr(0, 2048));
       },
       not_model, Left::nothing},
      {"23-byte text page", 0,
       [](const auto& send, std::size_t) {
         send(head(200, "OK", 23, "Content-Type: text/html\r\n"));
         send("<html>not here</html>\r\n");
       },
       not_model, Left::nothing},
      {"declared length, connection closed early", 0,
       [&](const auto& send, std::size_t) {
         send(head(200, "OK", model.size()));
         send(std::string_view(model).substr(0, 50'000));
       },
       "transfer closed with ", Left::partial_for_resume},
      {"206 of 5 bytes announced for the rest of a 4096-byte file", 1000,
       [&](const auto& send, std::size_t from) {
         send(head(206, "Partial Content", 5, range(from, 4095, "4096")));
         send("12345");
       },
       no_continuation + "the server announced 5 bytes for bytes 1000-4095/4096", Left::partial_as_it_was},
      {"close-delimited 206 of 5 bytes for the rest of a 4096-byte file", 1000,
       [&](const auto& send, std::size_t from) {
         send(head(206, "Partial Content", std::nullopt, range(from, 4095, "4096")));
         send("12345");
       },
       "Download incomplete: expected 4096 bytes, got 1005 bytes", Left::nothing},
      {"206 from another byte than the one asked for", 150'000,
       [&](const auto& send, std::size_t) {
         send(head(206, "Partial Content", 100'000, range(100'000, 199'999, size)));
         send(std::string_view(model).substr(100'000, 100'000));
       },
       no_continuation + "asked for the bytes from 150000 on, the server sent bytes 100000-199999/" + size,
       Left::partial_as_it_was},
      {"206 that stops before the end of the file", 100'000,
       [&](const auto& send, std::size_t from) {
         send(head(206, "Partial Content", 100'000, range(from, 199'999, size)));
         send(std::string_view(model).substr(from, 100'000));
       },
       no_continuation + "asked for the bytes from 100000 on, the server sent bytes 100000-199999/" + size,
       Left::partial_as_it_was},
      {"206 that names no range", 100'000,
       [&](const auto& send, std::size_t from) {
         send(head(206, "Partial Content", model.size() - from));
         send(std::string_view(model).substr(from));
       },
       no_continuation + "the server's partial answer names no complete byte range", Left::partial_as_it_was},
      {"206 to a request without a range, for a part of the file", 0,
       [&](const auto& send, std::size_t) {
         send(head(206, "Partial Content", 100, range(0, 99, size)));
         send(std::string_view(model).substr(0, 100));
       },
       no_continuation + "asked for the bytes from 0 on, the server sent bytes 0-99/" + size, Left::nothing},
      {"close-delimited 206 that ends early", 100'000,
       [&](const auto& send, std::size_t from) {
         send(head(206, "Partial Content", std::nullopt, range(from, model.size() - 1, size)));
         send(std::string_view(model).substr(from, 1000));
       },
       "Download incomplete: expected " + size + " bytes, got 101000 bytes", Left::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case with an empty slate, so that the list of entries checked at the end shows
    // only what this reply left.
    fs::remove_all(models());
    start([&](const CapturedRequest& r) {
      const auto asked = r.header("Range");
      const std::size_t from = asked ? std::stoul(asked->substr(6)) : 0;
      return ScriptedReply::stream([&c, from](const auto& send) { c.reply(send, from); });
    });
    const std::string before = model.substr(0, c.resume_from);
    // For 0 no file is written at all, so the request goes out without a range.
    if (c.resume_from > 0) write_all(partial(), before);

    auto r = manager_->download_model(kId);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    }
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_FALSE(manager_->get_model_info(kId)->is_downloaded);
    // The state is asked a second time after update_download_status(): what a failed reply left on
    // disk must not be counted as the model then either.
    manager_->update_download_status();
    EXPECT_FALSE(manager_->get_model_info(kId)->is_downloaded);
    EXPECT_FALSE(manager_->get_model_path(kId));
    expect_idle();
    switch (c.left) {
      case Left::nothing:
        EXPECT_EQ(entries_of(models()), std::vector<std::string>{});
        break;
      case Left::partial_as_it_was:
        EXPECT_EQ(read_all(partial()), before);
        break;
      case Left::partial_for_resume:
        // How many bytes reached the disk before the break isn't fixed, so the file is compared
        // with a model prefix of its own length. A missing partial makes file_size() throw, which
        // also fails the test.
        EXPECT_EQ(read_all(partial()), model.substr(0, fs::file_size(partial())));
        break;
    }
    server_.reset();
  }
}

TEST_F(ModelDownload, FinalSizeDifferentFromTheDeclaredOneDeletesThePartialFile) {
  // Something else writes into the partial file while the body arrives: the
  // size check notices and nothing half-right is kept.
  start([this](const CapturedRequest&) {
    return ScriptedReply::stream([this](const auto& send) {
      send(head(200, "OK", body_.size()));
      send_in_pieces(send, std::string_view(body_).substr(0, 8192));
      // Gives the client time to create the partial file and write the first 8192 bytes, since the
      // stream below can only open a file that exists.
      std::this_thread::sleep_for(50ms);
      // Opened for reading and writing, because with `out` alone the stream would empty the file.
      std::fstream f(partial(), std::ios::binary | std::ios::in | std::ios::out);
      // Writes 8 bytes starting 100 past the end of the model, so the file ends at size + 108. The
      // download itself still receives exactly the declared number of bytes, and only the size on
      // disk gives the change away.
      f.seekp(static_cast<std::streamoff>(body_.size() + 100));
      f << "intruder";
      send_in_pieces(send, std::string_view(body_).substr(8192));
    });
  });
  auto r = manager_->download_model(kId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download incomplete: expected " + std::to_string(body_.size()) + " bytes, got " +
                           std::to_string(body_.size() + 108) + " bytes");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(target()));
  expect_idle();
}

TEST_F(ModelDownload, CancelStopsBeforeTheNextPieceAndTheNextCallResumes) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> call{0};
  // 65,536 bytes are 16 full pieces, so the first part ends on a piece boundary and the partial
  // file can be compared to the byte.
  const std::size_t first_part = 64 * 1024;
  start([&](const CapturedRequest& r) {
    if (call++ > 0) return serve(r, body_);
    return ScriptedReply::stream([&](const auto& send) {
      send(head(200, "OK", body_.size()));
      send_in_pieces(send, std::string_view(body_).substr(0, first_part));
      std::unique_lock lock(mutex);
      // Holds back the rest of the body until the cancel has been set. The time limit keeps the
      // server thread from waiting forever if the test gives up earlier.
      cv.wait_for(lock, 20s, [&] { return release; });
      lock.unlock();
      send_in_pieces(send, std::string_view(body_).substr(first_part));
    });
  });

  auto running = std::async(std::launch::async, [&] { return manager_->download_model(kId); });
  // Wait until the first part is on disk.
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::error_code ec;
  // Existence is asked first because file_size() returns the largest possible value on an error,
  // which would look like a file that is long enough.
  while ((!fs::exists(partial(), ec) || fs::file_size(partial(), ec) < first_part) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(manager_->is_download_running(kId));
  EXPECT_TRUE(manager_->get_model_info(kId)->is_downloading);

  log::Capture capture;
  // Must come before the release. The other way round, further pieces could be written before the
  // cancel is seen and the partial would be longer than first_part.
  manager_->cancel_download(kId);
  {
    // The flag is changed under the mutex so that the handler can't check it, miss the change and
    // then sleep through the notification.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  // A cancelled download is reported as a success of the call. The page learns of the cancel from
  // its own event, and no completion event may follow.
  EXPECT_TRUE(running.get());
  EXPECT_EQ(read_all(partial()), body_.substr(0, first_part));
  EXPECT_FALSE(fs::exists(target()));
  expect_idle();
  EXPECT_TRUE(capture.contains(log::Level::info, std::string("Cancellation flag set for: ") + kId));
  EXPECT_TRUE(capture.contains(log::Level::info, std::string("Download cancelled for: ") + kId));
  settle();
  EXPECT_EQ(events(kDownloadCancelledEvent), std::vector<Json>{kId});
  EXPECT_TRUE(events(kDownloadCompleteEvent).empty());

  ASSERT_TRUE(manager_->download_model(kId));
  // The partial left by the cancel is used like one left by a broken connection: the next call
  // asks for "bytes=65536-".
  EXPECT_EQ(server_->requests().at(1).header("Range"), "bytes=" + std::to_string(first_part) + "-");
  EXPECT_EQ(read_all(target()), body_);
}

TEST_F(ModelDownload, CancelWithoutADownloadOnlyWarnsAndReports) {
  start([this](const CapturedRequest& r) { return serve(r, body_); });
  log::Capture capture;
  manager_->cancel_download(kId);
  EXPECT_TRUE(capture.contains(log::Level::warn, std::string("No active download found for: ") + kId));
  settle();
  // The page gets its event even though there was nothing to stop, so a page that waits for the
  // cancel isn't left hanging.
  EXPECT_EQ(events(kDownloadCancelledEvent), std::vector<Json>{kId});
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ModelDownload, ModelAlreadyOnDiskEndsAtOnceAndDropsAStrayPartialFile) {
  start([this](const CapturedRequest& r) { return serve(r, body_); });
  // The content is deliberately no usable model: a file already in place is accepted as it is, and
  // neither checked nor fetched again.
  write_all(target(), "present");
  write_all(partial(), "stray");
  ASSERT_TRUE(manager_->download_model(kId));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(read_all(target()), "present");
  EXPECT_TRUE(manager_->get_model_info(kId)->is_downloaded);
  settle();
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(progress().empty());
}

TEST_F(ModelDownload, UnknownAndCustomModelsAreRefused) {
  fs::create_directories(models());
  // Has to be there before start() creates the manager. The differing errors below show that
  // "mine" is known from this file but has no URL, while "nope" is not known at all.
  write_all(models() / "mine.bin", "custom");
  start([this](const CapturedRequest& r) { return serve(r, body_); });
  EXPECT_EQ(manager_->download_model("nope").error(), "Model not found: nope");
  EXPECT_EQ(manager_->download_model("mine").error(), "No download URL for model");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ModelDownload, ASecondDownloadOfTheSameModelIsRefusedWhileTheFirstRuns) {
  std::promise<void> go;
  // A shared future can be copied into the handler and waited on by more than one request.
  auto gate = go.get_future().share();
  start([&, gate](const CapturedRequest& r) {
    gate.wait_for(20s);
    return serve(r, body_);
  });
  auto first = std::async(std::launch::async, [&] { return manager_->download_model(kId); });
  const auto end = std::chrono::steady_clock::now() + 20s;
  // The second call may only be made once the first is marked as running; otherwise it could be
  // the one that is accepted.
  while (!manager_->is_download_running(kId) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  // Refreshing for another model leaves the running download marked.
  manager_->cancel_download("whisper-large-v3-turbo-q5");
  EXPECT_TRUE(manager_->get_model_info(kId)->is_downloading);
  // Refused at once and without waiting for the first download, whose answer is still held back by
  // the gate.
  auto second = manager_->download_model(kId);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::string("Download already in progress for model: ") + kId);
  go.set_value();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(read_all(target()), body_);
}

TEST_F(ModelDownload, RedirectsAreFollowedToTheFile) {
  start([this](const CapturedRequest& r) {
    if (r.target.starts_with("/m/"))
      return ScriptedReply::stream([](const auto& send) {
        // The five bytes of "moved" belong to the redirect and not to the model. They must neither
        // reach the file nor be counted, which is why the first progress event has to show the
        // model's size as its total and not 5.
        send("HTTP/1.1 302 Found\r\nLocation: /files/model\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
      });
    return serve(r, body_);
  });
  ASSERT_TRUE(manager_->download_model(kId));
  wait_complete();
  EXPECT_EQ(read_all(target()), body_);
  EXPECT_EQ(server_->requests().at(1).target, "/files/model");
  EXPECT_EQ(progress().front(), (Progress{0, body_.size(), 0.0}));
}

// How a transfer's end is read when a cancel, a failure and the last byte
// meet. The moment between the last byte and the client's return lies
// inside the client, so it is shown here by what the download saw.
TEST(TransferOutcome, ACancelAfterTheLastDeclaredByteKeepsTheWholeFile) {
  constexpr std::uint64_t kTotal = 1000;
  struct Case {
    const char* what;
    TransferEnd end;
    TransferOutcome expected;
  };
  // Rows fall under an order of precedence. A write failure counts first: cancelled if a cancel
  // came, otherwise failed, even with all bytes received. Next, reaching a declared total means
  // complete, whatever the client or a cancel says. After that a cancel wins, so 999 of 1000 bytes
  // give cancelled. Only then does the client's own error decide. A total of 0 means no declared
  // length, so it can't prove that the last byte came.
  const Case cases[] = {
      {"cancel seen by the client after the last byte",
       {.client_ok = false, .cancel_requested = true, .total = kTotal, .downloaded = kTotal},
       TransferOutcome::complete},
      {"cancel after the client read everything",
       {.client_ok = true, .client_complete = true, .cancel_requested = true, .total = kTotal, .downloaded = kTotal},
       TransferOutcome::complete},
      {"connection error after the last byte",
       {.client_ok = false, .total = kTotal, .downloaded = kTotal},
       TransferOutcome::complete},
      {"piece refused for the cancel",
       {.client_ok = true, .stopped_for_cancel = true, .cancel_requested = true, .total = kTotal, .downloaded = 400},
       TransferOutcome::cancelled},
      {"client stopped by the cancel before the last byte",
       {.client_ok = false, .cancel_requested = true, .total = kTotal, .downloaded = kTotal - 1},
       TransferOutcome::cancelled},
      {"cancel with no declared length",
       {.client_ok = false, .cancel_requested = true, .total = 0, .downloaded = 500},
       TransferOutcome::cancelled},
      {"write failure while a cancel came",
       {.client_ok = true, .failed = true, .cancel_requested = true, .total = kTotal, .downloaded = kTotal},
       TransferOutcome::cancelled},
      {"write failure", {.client_ok = true, .failed = true, .total = kTotal, .downloaded = 10}, TransferOutcome::failed},
      {"connection cut before the last byte",
       {.client_ok = false, .total = kTotal, .downloaded = 10},
       TransferOutcome::client_failed},
      {"connection cut with no declared length",
       {.client_ok = false, .total = 0, .downloaded = 10},
       TransferOutcome::client_failed},
      {"whole response", {.client_ok = true, .client_complete = true, .total = 0, .downloaded = 7},
       TransferOutcome::complete},
      // The size check then fails it; a cancel keeps what came for a resume.
      {"reply closed short of the declared total",
       {.client_ok = true, .client_complete = true, .total = kTotal, .downloaded = 400},
       TransferOutcome::complete},
      {"reply closed short of the declared total while a cancel came",
       {.client_ok = true, .client_complete = true, .cancel_requested = true, .total = kTotal, .downloaded = 400},
       TransferOutcome::cancelled},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer_outcome(c.end), c.expected) << c.what;
}
