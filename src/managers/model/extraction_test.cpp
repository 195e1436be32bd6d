/*
 * Exercises ModelManager::extract_archive on real gzip tar files built in a temporary data
 * directory. Each test writes an archive under the ".partial" name, runs the extraction, then
 * compares the resulting tree, the leftover files and the events the pages received. The fixture
 * creates a fresh manager on a headless app for each test, and its event helper sends a marker
 * first, so that earlier events have arrived before they are counted.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

#include "desktop/testing.hpp"
#include "managers/model/model_manager.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"

using namespace vellacor;
using namespace vellacor::model;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using desktop::Json;

namespace {

constexpr const char* kId = "pack-model";
constexpr const char* kName = "pack-model-dir";

// One archive member to be written; a list of these describes a whole test archive in order, which
// matters when a later entry passes through an earlier one.
struct Entry {
  enum Kind { file, dir, symlink, hardlink } kind = file;
  std::string path;
  std::string content;  // file body, or link target
};

// A gzip-compressed POSIX tar archive, written with the same library the
// application reads it with.
void write_tar_gz(const fs::path& out, const std::vector<Entry>& entries) {
  // ASSERT macros return from this helper only, so a failed write marks the test as failed but the
  // caller carries on.
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // The default for files and links; the directory case overrides it, since a directory needs
    // the execute bit to be entered.
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, 1'600'000'000, 0);
    switch (e.kind) {
      case Entry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header precedes the data and states its length, so the size must be known before
        // the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case Entry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::hardlink:
        // A regular type plus a link target is how libarchive presents a hard link, the very
        // combination unpack has to tell from a plain file.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == Entry::file && !e.content.empty()) {
      ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()), static_cast<la_ssize_t>(e.content.size()));
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every path below `dir`, relative, with a "/" after directories.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The error-code overloads make a missing directory give an empty set instead of throwing. Links
  // are listed but not entered.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    // Links are marked "@" and tested first, because is_directory follows a link and would report
    // its target.
    if (it->is_symlink()) {
      rel += "@";
    } else if (it->is_directory()) {
      rel += "/";
    }
    out.insert(rel);
  }
  return out;
}

class ArchiveExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string and
    // holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vellacor-extract-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root_ = tmpl;
    // Creating the manager also makes "data/models", which the tests then write their archives
    // into.
    auto created = ModelManager::create({.app = app_.app(), .app_data_dir = root_ / "data"});
    ASSERT_TRUE(created) << created.error();
    manager_ = *created;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path models() const { return root_ / "data" / "models"; }
  // These names repeat the suffixes extract_archive builds for itself; changing one there must be
  // matched here.
  fs::path archive_file() const { return models() / (std::string(kName) + ".partial"); }
  fs::path unpacking() const { return models() / (std::string(kName) + ".extracting"); }
  fs::path target() const { return models() / kName; }

  // Returns the extraction events of the whole test so far, not just those since the last call.
  // The marker is sent after them, and waiting for its n-th arrival on the n-th call keeps an
  // earlier marker from ending the wait too soon.
  std::vector<std::pair<std::string, Json>> extraction_events() {
    app_.app().emit("test-marker", nullptr);
    ++markers_;
    // EXPECT rather than ASSERT, as ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(app_.backend().wait_for_page_event("test-marker", 20s, markers_));
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : app_.backend().page_events())
      if (e.event.starts_with("model-extraction-")) out.emplace_back(e.event, e.payload);
    return out;
  }

  // Members are destroyed in reverse order, so the manager goes before the app it was given, and
  // the settings store outlives both.
  settings::test_support::ScopedSettingsStore store_;
  fs::path root_;
  desktop::test_support::HeadlessApp app_;
  std::shared_ptr<ModelManager> manager_;
  std::size_t markers_ = 0;
};

}  // namespace

// Checks which directory is promoted: the sole top-level folder if there is exactly one, otherwise
// everything unpacked.
TEST_F(ArchiveExtraction, LayoutsDecideWhatBecomesTheModelDirectory) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::set<std::string> expected;
  };
  // "inner/sub/v.txt" has no entry for "sub", so the first case also shows that missing parent
  // directories are made. In the last case the "./" entry is skipped and "./inner" still counts as
  // the one folder.
  const std::vector<Case> cases{
      {"one folder",
       {{Entry::dir, "inner/", ""}, {Entry::file, "inner/model.onnx", "weights"}, {Entry::file, "inner/sub/v.txt", "v"}},
       {"model.onnx", "sub/", "sub/v.txt"}},
      {"one folder and loose files",
       {{Entry::file, "README", "r"}, {Entry::file, "inner/model.onnx", "weights"}},
       {"model.onnx"}},
      {"files at the top", {{Entry::file, "model.onnx", "weights"}, {Entry::file, "tokens.txt", "t"}},
       {"model.onnx", "tokens.txt"}},
      {"two folders", {{Entry::file, "a/x", "1"}, {Entry::file, "b/y", "2"}}, {"a/", "a/x", "b/", "b/y"}},
      {"dot prefixed", {{Entry::dir, "./", ""}, {Entry::file, "./inner/model.onnx", "weights"}}, {"model.onnx"}},
  };
  // The cases share one target, so from the second on each also replaces the directory left by the
  // one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_tar_gz(archive_file(), c.entries);
    ASSERT_TRUE(manager_->extract_archive(kId, kName));
    EXPECT_EQ(tree(target()), c.expected);
    EXPECT_FALSE(fs::exists(unpacking()));
    EXPECT_FALSE(fs::exists(archive_file()));
    EXPECT_FALSE(manager_->is_extraction_running(kId));
  }
  EXPECT_EQ(read_all(target() / "model.onnx"), "weights");
  const auto events = extraction_events();
  // One started and one completed event for each case: five cases give ten.
  ASSERT_EQ(events.size(), 2 * cases.size());
  EXPECT_EQ(events[0], (std::pair<std::string, Json>{"model-extraction-started", kId}));
  EXPECT_EQ(events[1], (std::pair<std::string, Json>{"model-extraction-completed", kId}));
}

// Mixes one good file with entries that point elsewhere or are links. The extraction must still
// succeed, because such entries are skipped with a warning instead of ending it.
TEST_F(ArchiveExtraction, HostileEntriesStayInsideTheUnpackingDirectory) {
  // An absolute path, yet below the test's own root, so a file written there would be seen and
  // removed by TearDown.
  const std::string outside = (root_ / "outside.txt").string();
  write_tar_gz(archive_file(), {
                                   {Entry::file, "pack/ok.bin", "good"},
                                   {Entry::file, "../escape.txt", "bad"},
                                   {Entry::file, "pack/../../climb.txt", "bad"},
                                   {Entry::file, "../../outside.txt", "bad"},
                                   {Entry::file, outside, "bad"},
                                   {Entry::symlink, "pack/etc", "/etc"},
                                   {Entry::symlink, "pack/up", "../../.."},
                                   // Written through the link if it had been made.
                                   {Entry::file, "pack/up/through.txt", "bad"},
                                   {Entry::hardlink, "pack/passwd", "/etc/passwd"},
                               });
  ASSERT_TRUE(manager_->extract_archive(kId, kName));
  // "up/" has no "@": the link was left out, so writing "pack/up/through.txt" made a real
  // directory of that name.
  EXPECT_EQ(tree(target()), (std::set<std::string>{"ok.bin", "up/", "up/through.txt"}));
  EXPECT_EQ(read_all(target() / "ok.bin"), "good");
  EXPECT_FALSE(fs::exists(outside));
  // From the unpacking directory, "../escape.txt" would land directly in the models directory.
  EXPECT_FALSE(fs::exists(models() / "escape.txt"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "escape.txt"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "climb.txt"));
  EXPECT_FALSE(fs::exists(root_ / "through.txt"));
  // Listing the whole models directory catches stray files under other names too, such as
  // "climb.txt", and shows that the archive and the unpacking directory are gone.
  EXPECT_EQ(tree(models()), (std::set<std::string>{std::string(kName) + "/", std::string(kName) + "/ok.bin",
                                                   std::string(kName) + "/up/", std::string(kName) + "/up/through.txt"}));
}

TEST_F(ArchiveExtraction, DamagedArchiveFailsKeepsTheArchiveAndCleansUp) {
  // Leaves an unpacking directory from before, which must not survive the failure either.
  fs::create_directories(unpacking());
  // The file starts with the two gzip magic bytes but no valid stream follows, so opening the file
  // works and reading it as an archive fails.
  std::ofstream(archive_file(), std::ios::binary) << "\x1f\x8b this is not really gzip";
  auto r = manager_->extract_archive(kId, kName);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to extract archive: ")) << r.error();
  // Some text from the library must follow the fixed prefix.
  EXPECT_GT(r.error().size(), std::string("Failed to extract archive: ").size());
  EXPECT_TRUE(fs::exists(archive_file()));
  EXPECT_FALSE(fs::exists(unpacking()));
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(manager_->is_extraction_running(kId));
  const auto events = extraction_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "model-extraction-started");
  EXPECT_EQ(events[1].first, "model-extraction-failed");
  EXPECT_EQ(events[1].second, (Json{{"error", r.error()}, {"model_id", kId}}));

  // A missing archive is the system's error, with no failure event.
  fs::remove(archive_file());
  auto missing = manager_->extract_archive(kId, kName);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().starts_with("Failed to extract archive"));
  // The two events from before plus one more "started", which is sent before the archive is
  // opened.
  EXPECT_EQ(extraction_events().size(), 3u);
}

// Both names are already taken when the extraction starts, as after an earlier install and an
// interrupted run.
TEST_F(ArchiveExtraction, ReplacesAnOldModelDirectoryAndAnOldUnpackingDirectory) {
  fs::create_directories(target() / "old");
  fs::create_directories(unpacking() / "leftover");
  std::ofstream(unpacking() / "leftover" / "junk") << "x";
  write_tar_gz(archive_file(), {{Entry::file, "m/model.onnx", "new"}});
  ASSERT_TRUE(manager_->extract_archive(kId, kName));
  // "old/" and "leftover/" are absent, so the directories were replaced and not merged into.
  EXPECT_EQ(tree(target()), (std::set<std::string>{"model.onnx"}));
  EXPECT_FALSE(fs::exists(unpacking()));
}
