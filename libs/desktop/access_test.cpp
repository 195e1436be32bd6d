/*
 * Exercises the access layer on two levels. The first groups call the free functions for the table
 * lookup, path scopes, opener filtering and locale tags directly with tables of cases. The later
 * groups mostly share a fixture that builds its own file tree, access table and three windows,
 * then send page calls through a headless application and look at the answer a page would get.
 * Order matters inside several of these: a file is refused, then handed over by a dialog, a drop
 * or a direct grant, then tried again.
 */
#include "desktop/access.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/temp_dir.hpp"
#include "desktop/modules.hpp"
#include "desktop/testing.hpp"

using namespace vellacor::desktop;
using test_support::HeadlessApp;
namespace fs = std::filesystem;

namespace {

// The parent directories are made first because an ofstream does not create them. The stream is a
// temporary, so it is closed at the end of the statement and the file is complete when the caller
// goes on.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// An entry with no remote URL, no web view patterns and no scope id: it admits the application's
// own pages, and the window patterns alone decide which.
GrantedCommand local(std::vector<std::string> windows) { return GrantedCommand{std::nullopt, std::move(windows), {}, {}}; }

// A small table in the shape the application ships: files and the opener for
// the main window, the window queries for the chat panel.
std::shared_ptr<const AccessTable> small_table() {
  auto t = std::make_shared<AccessTable>();
  // These keys are granted to main alone. A test that needs a refusal calls one of them from
  // another window, or calls a key the table lacks, such as "plugin:window|set_size".
  for (const char* key : {"plugin:app|version", "plugin:fs|stat", "plugin:fs|read_file", "plugin:dialog|open",
                          "plugin:dialog|ask", "plugin:opener|open_url", "plugin:opener|open_path",
                          "plugin:deep-link|get_current", "plugin:os|locale", "plugin:process|restart"})
    t->granted_commands[key] = {local({"main"})};
  // The one grant chat_overlay has: it may ask for a window size while "plugin:fs|read_file" stays
  // refused to it.
  t->granted_commands["plugin:window|inner_size"] = {local({"chat_overlay"})};
  // The first pattern names the directory itself, the second what lies below it at any depth. The
  // key "fs" is the module name that CommandRequest::scope() gets from "plugin:fs|stat".
  t->global_scopes["fs"] = ScopeSet{{Json{{"path", "$APPDATA"}}, Json{{"path", "$APPDATA/**/*"}}}, {}};
  // "tel:*" is listed although the opener refuses that scheme; the opener test uses it to show
  // that a matching pattern alone does not let a URL through.
  t->global_scopes["opener"] =
      ScopeSet{{Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}}, Json{{"url", "https://*"}}},
               {}};
  return t;
}

// The paths are built from tmp in declaration order, so tmp has to stay first. The application is
// declared last and is therefore destroyed before the directory it works on.
struct Fixture {
  vellacor::core::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path recordings = data / "recordings";
  fs::path outside = tmp.path() / "elsewhere";
  std::unique_ptr<HeadlessApp> h;

  Fixture() {
    // One file inside the scope, one in a hidden folder below it, and two outside. The contents
    // count too: "ID3abc" has to come back from stat as 6 bytes.
    write_file(recordings / "a.wav", "RIFFdata");
    write_file(data / ".secret/key", "k");
    write_file(outside / "song.mp3", "ID3abc");
    write_file(outside / ".ssh/id", "private");
    AccessSetup setup;
    setup.table = small_table();
    setup.scope_variables = {{"APPDATA", data}};
    // Narrower than the "fs" scope of the table: files directly in the data directory may be read
    // through a command but are not served as assets.
    setup.asset_scope = PathScope{{"$APPDATA/recordings/**"}, {}};
    setup.version = "0.1.1";
    // The access setup goes in through the builder because the core reads it without a lock once
    // the loop runs.
    h = std::make_unique<HeadlessApp>([setup](AppBuilder& b) { b.access(setup); });
    for (const char* label : {"main", "chat_overlay", "recording_overlay"}) {
      WindowConfig c;
      c.label = label;
      (void)h->app().create_window(c);
    }
  }

  // Blocks the test until the page would have its answer. A call still unanswered after ten
  // seconds comes back as {false, "timed out"}, which a check of the text tells apart from a
  // refusal.
  std::pair<bool, Json> call(const std::string& label, const std::string& name, Json args = Json::object()) {
    auto fut = h->backend().call(label, name, std::move(args));
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "timed out"};
    return fut.get();
  }
};

}  // namespace

TEST(AccessCheck, AdmitsByWindowAndOrigin) {
  AccessTable t;
  t.granted_commands["plugin:autostart|enable"] = {local({"main"})};
  // Two entries for one command: local pages in windows named chat_*, and pages of example.org in
  // main. An entry has to match as a whole. A local page in main fits the window of one and the
  // origin of the other, and is refused.
  t.granted_commands["plugin:x|y"] = {local({"chat_*"}), GrantedCommand{"https://example.org/*", {"main"}, {}, {}}};
  t.denied_commands["plugin:x|z"] = {local({"main"})};
  struct Case {
    std::string name, window;
    std::optional<std::string> remote;
    bool admitted;
  } cases[] = {
      {"plugin:autostart|enable", "main", {}, true},
      {"plugin:autostart|enable", "chat_overlay", {}, false},
      {"plugin:autostart|enable", "main", "https://example.org/", false},
      {"plugin:x|y", "chat_overlay", {}, true},
      {"plugin:x|y", "main", {}, false},
      {"plugin:x|y", "main", "https://example.org/page", true},
      {"plugin:x|y", "main", "https://other.org/page", false},
      {"plugin:x|z", "main", {}, false},
      {"plugin:nothing|here", "main", {}, false},
      {"get_app_settings", "chat_overlay", {}, true},
  };
  for (const auto& c : cases) {
    // The window's label doubles as the web view's label, just as AppCore::handle_call fills in
    // the caller for a real page call.
    auto r = check_access(t, c.name, Caller{c.window, c.window, c.remote});
    EXPECT_EQ(r.has_value(), c.admitted) << c.name << " from " << c.window;
    if (!r) {
      EXPECT_EQ(r.error(), "Command " + c.name + " not allowed by ACL");
    }
  }
  // The loop above passed "get_app_settings" with this flag at its default of false. Once it is
  // set, an application command needs an entry like a module command, and t holds none for it.
  t.checks_app_commands = true;
  EXPECT_FALSE(check_access(t, "get_app_settings", Caller{"main", "main", {}})) << "checked once the table asks";
}

TEST(PathScopeTest, RecordingsHiddenFoldersAndEscapes) {
  vellacor::core::TempDir tmp;
  const fs::path data = tmp.path() / "data", rec = data / "recordings";
  write_file(rec / "a.wav", "x");
  write_file(rec / "sub/b.wav", "x");
  write_file(rec / ".hidden/c.wav", "x");
  write_file(rec / ".d.wav", "x");
  write_file(data / "history.db", "x");
  write_file(tmp.path() / "outside.wav", "x");
  // Both links lie inside the scope by name, but link.wav leads to a file beside the data
  // directory and up leads to that directory's parent. They show that the resolved path decides,
  // not the spelling.
  fs::create_symlink(tmp.path() / "outside.wav", rec / "link.wav");
  fs::create_directory_symlink(tmp.path(), rec / "up");
  const std::map<std::string, fs::path> vars = {{"APPDATA", data}};
  const PathScope scope{{"$APPDATA/recordings/**"}, {}};
  // not-yet.wav does not exist and is still allowed, so a path can be checked before its file is
  // written. "sub/../../history.db" climbs from sub to recordings to data and ends at
  // data/history.db, outside the pattern. The relative "recordings/a.wav" is refused although its
  // text looks like a recording.
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {rec / "a.wav", true},
      {rec / "sub/b.wav", true},
      {rec / "not-yet.wav", true},
      {rec / ".hidden/c.wav", false},
      {rec / ".d.wav", false},
      {data / "history.db", false},
      {rec / "../history.db", false},
      {rec / "sub/../../history.db", false},
      {rec / "link.wav", false},
      {rec / "up/outside.wav", false},
      {tmp.path() / "outside.wav", false},
      {fs::path("recordings/a.wav"), false},
      {fs::path("/etc/passwd"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path, vars), c.allowed) << c.path;
  EXPECT_FALSE(scope.allows(rec / "a.wav", {})) << "an unknown variable matches nothing";
  // sub/b.wav matches both lists and a.wav only the first, so the pair shows that the deny list
  // takes out a part of what is allowed and leaves the rest.
  const PathScope denying{{"$APPDATA/**"}, {"$APPDATA/recordings/sub/**"}};
  EXPECT_TRUE(denying.allows(rec / "a.wav", vars));
  EXPECT_FALSE(denying.allows(rec / "sub/b.wav", vars)) << "deny wins";
  // "**/" also stands for no directory at all.
  EXPECT_TRUE((PathScope{{"$APPDATA/**/*"}, {}}).allows(data / "history.db", vars));
  EXPECT_FALSE((PathScope{{"$APPDATA/**/*"}, {}}).allows(data / ".secret/key", vars));
}

TEST(OpenerSchemes, OnlyWebAndMailAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.org/login?redirect=vellacor://auth/callback", true},
      {"http://example.org", true},
      {"HTTPS://example.org", true},
      {"mailto:someone@example.org", true},
      {"file:///etc/passwd", false},
      {"FILE:///home/user/.ssh/id_rsa", false},
      {"vellacor://auth/callback", false},
      {"javascript:alert(1)", false},
      {"tel:+123", false},
      {"smb://server/share", false},
      {"https:///etc/passwd", false},
      {"https:/example.org", false},
      {"/etc/passwd", false},
      {"", false},
      {"mailto:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_scheme_allowed(c.url), c.allowed) << c.url;
}

TEST(OpenerSchemes, MailLinksKeepOnlyWhatAMailNeeds) {
  // Field names are compared whole and without regard to case, so both "ATTACH" and "Attachment"
  // go. What stays is copied as written: "MAILTO" keeps its capitals and "%20" its encoding. With
  // "subject=Hi&attach=...&body=x" the middle field is dropped and the others are joined by a
  // single "&"; when no field is left, the "?" goes as well.
  struct Case {
    const char* url;
    const char* opened;
  } cases[] = {
      {"mailto:a@example.org", "mailto:a@example.org"},
      {"mailto:a@example.org?subject=Hi&body=Text%20here", "mailto:a@example.org?subject=Hi&body=Text%20here"},
      {"mailto:a@example.org?attach=/home/u/.ssh/id_rsa", "mailto:a@example.org"},
      {"mailto:a@example.org?subject=Hi&attach=%2Fetc%2Fpasswd&body=x", "mailto:a@example.org?subject=Hi&body=x"},
      {"MAILTO:a@example.org?ATTACH=/x&Attachment=/y&cc=b@example.org", "MAILTO:a@example.org?cc=b@example.org"},
      {"mailto:?to=a@example.org&bcc=c@example.org&x-evil=1", "mailto:?to=a@example.org&bcc=c@example.org"},
      {"mailto:a@example.org?attach", "mailto:a@example.org"},
      {"mailto:a@example.org#attach=/x", "mailto:a@example.org"},
      {"https://example.org/?attach=/x#f", "https://example.org/?attach=/x#f"},  // not a mail link
  };
  for (const auto& c : cases) EXPECT_EQ(opener_url(c.url), c.opened) << c.url;
}

TEST(SystemLocale, PosixNamesBecomeLanguageTags) {
  // The parts after "." and "@" are cut and "_" becomes "-": "de_AT.UTF-8" gives "de_AT", then
  // "de-AT". A region may be three digits, as in "es_419". "C" and "POSIX" name no language, and
  // "C.UTF-8" is "C" once it is cut.
  struct Case {
    const char* posix;
    std::optional<std::string> tag;
  } cases[] = {
      {"de_AT.UTF-8", "de-AT"}, {"pt_BR", "pt-BR"}, {"zh_TW.UTF-8", "zh-TW"}, {"sv", "sv"},
      {"sr_RS@latin", "sr-RS"}, {"es_419.UTF-8", "es-419"}, {"C", std::nullopt}, {"POSIX", std::nullopt},
      {"C.UTF-8", std::nullopt}, {"", std::nullopt}, {"1x_YY", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bcp47_from_posix(c.posix), c.tag) << c.posix;
}

TEST(ModuleCommands, RefusedBeforeTheyRunAndServedWhenGranted) {
  Fixture f;
  // The file itself lies within the "fs" scope, so it is the calling window that gets this
  // refused, before the path plays a part.
  auto [ok, v] = f.call("chat_overlay", "plugin:fs|read_file", {{"path", (f.recordings / "a.wav").string()}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, "Command plugin:fs|read_file not allowed by ACL");
  std::tie(ok, v) = f.call("main", "plugin:window|set_size", {{"width", 10}, {"height", 10}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, "Command plugin:window|set_size not allowed by ACL");
  std::tie(ok, v) = f.call("main", "plugin:app|version");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, "0.1.1");
  std::tie(ok, v) = f.call("chat_overlay", "plugin:window|inner_size");
  EXPECT_TRUE(ok) << v;
  EXPECT_TRUE(v.contains("width"));
  // A handler registered later (as other modules do) is served the same way.
  f.h->app().register_module_command("plugin:updater|check", [](CommandRequest& r) { r.reply.resolve(nullptr); });
  // handle_call checks access before it looks for a handler, so the text is the refusal and not
  // "command ... not found". Registering a handler gives no window the right to call it.
  std::tie(ok, v) = f.call("main", "plugin:updater|check");
  EXPECT_FALSE(ok) << "registered but granted to no window";
  EXPECT_EQ(v, "Command plugin:updater|check not allowed by ACL");
}

TEST(ModuleCommands, NoTableRefusesEveryModuleCommand) {
  // Without an access setup there is no table. The refusal then comes from handle_call itself and
  // reads the same as one from check_access.
  HeadlessApp h;
  WindowConfig c;
  c.label = "main";
  (void)h.app().create_window(c);
  auto r = h.backend().call("main", "plugin:app|version", Json::object()).get();
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, "Command plugin:app|version not allowed by ACL");
}

TEST(ModuleCommands, FileAccessWithinScopeAndChosenFiles) {
  Fixture f;
  auto read = [&](const fs::path& p) { return f.call("main", "plugin:fs|read_file", {{"path", p.string()}}); };
  auto [ok, v] = read(f.recordings / "a.wav");
  ASSERT_TRUE(ok) << v;
  // The bytes arrive as a JSON array of numbers, so the eight characters of "RIFFdata" become
  // eight elements.
  EXPECT_EQ(v, Json(std::vector<std::uint8_t>{'R', 'I', 'F', 'F', 'd', 'a', 't', 'a'}));
  // Three reasons for a refusal: outside the scope, in a hidden folder, and a path that starts in
  // recordings but climbs two levels out. The message quotes the path as the page sent it, not its
  // resolved form.
  for (const fs::path& p : {f.outside / "song.mp3", f.data / ".secret/key", f.recordings / "../../elsewhere/song.mp3"}) {
    std::tie(ok, v) = read(p);
    EXPECT_FALSE(ok) << p;
    EXPECT_EQ(v, "forbidden path: " + p.string());
  }
  // A relative path is turned down by the lookup of granted files as well as by the scope, so
  // neither can admit it.
  std::tie(ok, v) = f.call("main", "plugin:fs|stat", {{"path", "relative/a.wav"}});
  EXPECT_FALSE(ok);

  // The user picks a file: exactly that path becomes readable, for that window.
  f.h->backend().set_dialog_choice({(f.outside / "song.mp3").string()});
  // With "multiple" false the answer is one string, not a list with a single element.
  std::tie(ok, v) = f.call("main", "plugin:dialog|open",
                           {{"options", {{"multiple", false}, {"filters", {{{"name", "Audio"}, {"extensions", {"mp3"}}}}}}}});
  ASSERT_TRUE(ok) << v;
  EXPECT_EQ(v, (f.outside / "song.mp3").string());
  ASSERT_TRUE(f.h->backend().last_open_dialog());
  EXPECT_EQ(f.h->backend().last_open_dialog()->filters.at(0).extensions, std::vector<std::string>{"mp3"});
  std::tie(ok, v) = f.call("main", "plugin:fs|stat", {{"path", (f.outside / "song.mp3").string()}});
  ASSERT_TRUE(ok) << v;
  EXPECT_EQ(v["size"], 6);
  EXPECT_EQ(v["isFile"], true);
  std::tie(ok, v) = read(f.outside / "song.mp3");
  EXPECT_TRUE(ok) << v;
  // The asset check consults the same per-window set of granted files as the file commands, so one
  // choice in the dialog opens both ways to the file.
  EXPECT_TRUE(f.h->app().asset_in_scope("main", f.outside / "song.mp3"));
  EXPECT_FALSE(f.h->app().asset_in_scope("chat_overlay", f.outside / "song.mp3")) << "granted to that window only";
  std::tie(ok, v) = read(f.outside / ".ssh/id");
  EXPECT_FALSE(ok) << "a neighbour of the chosen file stays closed";

  // A cancelled chooser answers null and grants nothing.
  f.h->backend().set_dialog_choice({});
  std::tie(ok, v) = f.call("main", "plugin:dialog|open", {{"options", Json::object()}});
  // Cancelling is an answer, not a failure: the call succeeds and its value is null.
  EXPECT_TRUE(ok);
  EXPECT_TRUE(v.is_null());
}

TEST(ModuleCommands, DroppedFilesAreGrantedAndReachTheWindow) {
  Fixture f;
  const auto dropped = (f.outside / "song.mp3").string();
  // Refused at first, so that the success after the drop can only come from the grant made by it.
  EXPECT_FALSE(f.call("main", "plugin:fs|stat", {{"path", dropped}}).first);
  f.h->backend().inject_file_drop("main", FileDropEvent{FileDropKind::over, {}, {3, 4}});
  f.h->backend().inject_file_drop("main", FileDropEvent{FileDropKind::drop, {dropped}, {5, 6}});
  // on_file_drop grants the files before it delivers this event, so once the event has been seen
  // the calls below may rely on the grant.
  ASSERT_TRUE(f.h->backend().wait_for_page_event("vellacor://drag-drop", std::chrono::seconds(5)));
  bool saw_over = false;
  for (const auto& e : f.h->backend().page_events()) {
    if (e.event == "vellacor://drag-over") saw_over = e.label == "main";
    if (e.event == "vellacor://drag-drop") {
      EXPECT_EQ(e.label, "main");
      EXPECT_EQ(e.payload["paths"], Json({dropped}));
      EXPECT_EQ(e.payload["position"], (Json{{"x", 5}, {"y", 6}}));
    }
  }
  EXPECT_TRUE(saw_over);
  EXPECT_TRUE(f.call("main", "plugin:fs|stat", {{"path", dropped}}).first);
  EXPECT_TRUE(f.call("main", "plugin:opener|open_path", {{"path", dropped}}).first);
  // main may read this recording through the "fs" scope, yet open_path refuses it: a match in that
  // scope is not enough there.
  EXPECT_FALSE(f.call("main", "plugin:opener|open_path", {{"path", (f.recordings / "a.wav").string()}}).first)
      << "only files the user handed over are opened in another program";
}

TEST(ModuleCommands, OpenerRefusesLocalSchemes) {
  Fixture f;
  auto [ok, v] = f.call("main", "plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, "Not allowed to open url file:///etc/passwd");
  std::tie(ok, v) = f.call("main", "plugin:opener|open_url", {{"url", "tel:+123"}});
  EXPECT_FALSE(ok) << "in the scope's patterns, yet no web or mail address";
  std::tie(ok, v) = f.call("main", "plugin:opener|open_url", {{"url", "https://example.org/login"}});
  EXPECT_TRUE(ok) << v;
  // A mail link reaches the mail program without a file to attach.
  std::tie(ok, v) = f.call("main", "plugin:opener|open_url", {{"url", "mailto:a@example.org?attach=/etc/passwd&subject=x"}});
  EXPECT_TRUE(ok) << v;
  // Two URLs reached the backend, so the refused ones got no further than the command. With the
  // attach field gone, subject follows the "?" directly.
  EXPECT_EQ(f.h->backend().opened(),
            (std::vector<std::string>{"https://example.org/login", "mailto:a@example.org?subject=x"}));
}

TEST(ModuleCommands, DeepLinksAndQuestions) {
  Fixture f;
  auto [ok, v] = f.call("main", "plugin:deep-link|get_current");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(v.is_null());
  // The links are stored before the event is sent, so get_current can be asked straight away,
  // without waiting for the event.
  f.h->app().deep_links_opened({"vellacor://auth/callback?access_token=a&refresh_token=b"});
  std::tie(ok, v) = f.call("main", "plugin:deep-link|get_current");
  EXPECT_EQ(v, Json({"vellacor://auth/callback?access_token=a&refresh_token=b"}));
  EXPECT_TRUE(f.h->backend().wait_for_page_event("deep-link://new-url", std::chrono::seconds(5)));
  f.h->backend().set_ask_answer(true);
  std::tie(ok, v) = f.call("main", "plugin:dialog|ask", {{"message", "Delete?"}, {"title", "Model"}, {"kind", "warning"}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, true);
  EXPECT_EQ(f.h->backend().last_ask_dialog()->kind, "warning");
  std::tie(ok, v) = f.call("main", "plugin:dialog|ask", Json::object());
  EXPECT_FALSE(ok) << "a question needs its message";
}

TEST(ModuleCommands, RestartAnswersThenEndsTheLoop) {
  Fixture f;
  EXPECT_FALSE(f.h->app().restart_requested());
  auto [ok, v] = f.call("main", "plugin:process|restart");
  EXPECT_TRUE(ok);
  // An assertion rather than an expectation, because the next line dereferences the result. The
  // exit code is 0 as after a plain exit; the flag checked last tells the two apart.
  ASSERT_TRUE(f.h->result().has_value()) << "the loop ended without a failure";
  EXPECT_EQ(*f.h->result(), 0);
  EXPECT_TRUE(f.h->app().restart_requested());
}

// What the asset scheme and the media server may serve a window: the
// recordings (no hidden name, nothing reached through a link or "..") and the
// files handed to that window, not to another.
TEST(AssetScope, RecordingsAndEachWindowsOwnFilesOnly) {
  Fixture f;
  write_file(f.recordings / "sub/b.wav", "RIFF");
  write_file(f.recordings / ".hidden/c.wav", "RIFF");
  fs::create_symlink(f.outside / "song.mp3", f.recordings / "link.wav");
  fs::create_symlink(f.outside, f.recordings / "linked_dir");
  // "sub/../a.wav" is allowed: ".." is judged by where it leads, not refused as such.
  // settings.json lies in the data directory but outside recordings, which is all the asset scope
  // covers.
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {f.recordings / "a.wav", true},
      {f.recordings / "sub/b.wav", true},
      {f.recordings / "sub/../a.wav", true},
      {f.recordings / ".hidden/c.wav", false},
      {f.recordings / "../.secret/key", false},
      {f.recordings / "link.wav", false},
      {f.recordings / "linked_dir/song.mp3", false},
      {f.outside / "song.mp3", false},
      {f.data / "settings.json", false},
      {"recordings/a.wav", false},
  };
  for (const auto& c : cases)
    for (const char* window : {"main", "chat_overlay", "recording_overlay"})
      EXPECT_EQ(f.h->app().asset_in_scope(window, c.path), c.allowed) << c.path << " for " << window;
  // The grant is kept under the resolved path. link.wav resolves to the same file, so the link
  // refused in the table above is now served to main.
  f.h->app().grant_file("main", f.outside / "song.mp3");
  EXPECT_TRUE(f.h->app().asset_in_scope("main", f.outside / "song.mp3"));
  EXPECT_TRUE(f.h->app().asset_in_scope("main", f.recordings / "link.wav")) << "the granted file, by a link";
  EXPECT_FALSE(f.h->app().asset_in_scope("chat_overlay", f.outside / "song.mp3")) << "another window's file";
  EXPECT_FALSE(f.h->app().asset_in_scope("main", f.outside / ".ssh/id")) << "a neighbour of the granted file";
}
