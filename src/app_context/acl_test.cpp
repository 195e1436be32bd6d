/*
 * Compares the generated catalogue and two access tables, the shipped one and a reference one,
 * with expectations written out as literals. Part of the checks read the tables as data, counting
 * keys and grants or listing window names. The others build a caller from a window name and ask
 * desktop::check_access, so they cover the decision and the refusal text as well. Each test
 * fetches its own copies, so the tests share no changing state and can run in any order. A
 * deliberate change to the capabilities has to be carried over into these literals.
 */
#include <gtest/gtest.h>

#include <set>

#include "app_context/acl.hpp"
#include "app_context/app_context.hpp"

namespace vellacor::app_context {
// The capabilities as first designed, resolved by the same generator.
ManifestCatalogue reference_manifest_catalogue();
// The two reference functions are declared here and not in acl.hpp, so nothing but the linker ties
// these lines to their definitions; rename them in both places.
desktop::AccessTable reference_access_table();
}  // namespace vellacor::app_context

using namespace vellacor;
using app_context::ManifestCatalogue;
using desktop::AccessTable;
using desktop::Caller;
using desktop::Json;

namespace {

// The names that the "refused everywhere" loop below runs through. A new window is covered by that
// loop only once it is listed here.
const std::vector<std::string> kWindows = {"main", "recording_overlay", "chat_overlay"};

// Counts commands, not grants: a key with two entries adds one. A module seen for the first time
// starts at zero, because operator[] creates its counter that way.
std::map<std::string, std::size_t> keys_per_module(const AccessTable& t) {
  std::map<std::string, std::size_t> out;
  for (const auto& [key, entries] : t.granted_commands) ++out[desktop::module_of(key)];
  return out;
}

// Counts grants, so a command granted twice adds two; the difference from the number of keys shows
// how many extra grants there are.
std::size_t entry_count(const AccessTable& t) {
  std::size_t n = 0;
  for (const auto& [key, entries] : t.granted_commands) n += entries.size();
  return n;
}

// Pulls one text member out of each scope entry, in stored order. An entry without that member
// makes at() throw, which fails the test instead of shortening the list.
std::vector<std::string> texts(const std::vector<Json>& entries, const char* member) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.at(member).get<std::string>());
  return out;
}

// Asks the real check rather than reading window lists. The window name fills both name fields of
// the caller, and the empty third field marks a local page; the remote case further down puts a
// page address there. A refusal comes back as the error side of the result, hence has_value().
bool admitted(const AccessTable& t, const std::string& key, const std::string& window) {
  return desktop::check_access(t, key, Caller{window, window, {}}).has_value();
}

}  // namespace

TEST(ManifestCatalogue, ModulesSizesAndOrders) {
  const ManifestCatalogue c = app_context::shipped_manifest_catalogue();
  std::vector<std::string> keys;
  for (const auto& [k, m] : c) keys.push_back(k);
  // Comparing vectors checks the order along with the names, and it fails for an extra module as
  // well as for a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"autostart", "clipboard-manager", "core", "core:app", "core:event",
                                            "core:image", "core:menu", "core:path", "core:resources", "core:tray",
                                            "core:webview", "core:window", "deep-link", "dialog", "fs",
                                            "global-shortcut", "log", "macos-permissions", "opener", "os", "process",
                                            "store", "updater"}));
  struct Size {
    const char* key;
    std::size_t entries, default_members, further_sets;
  };
  // There are 23 rows for the 23 keys above. The loop walks these rows and not the catalogue, so a
  // new module needs a row here for its sizes to be checked.
  const Size sizes[] = {{"autostart", 6, 3, 0},        {"clipboard-manager", 12, 0, 0}, {"core", 0, 9, 0},
                        {"core:app", 28, 7, 0},        {"core:event", 8, 4, 0},         {"core:image", 10, 5, 0},
                        {"core:menu", 44, 22, 0},      {"core:path", 16, 8, 0},         {"core:resources", 2, 1, 0},
                        {"core:tray", 22, 11, 0},      {"core:webview", 36, 4, 0},      {"core:window", 152, 26, 0},
                        {"deep-link", 8, 1, 0},        {"dialog", 10, 5, 0},            {"global-shortcut", 10, 0, 0},
                        {"log", 2, 1, 0},              {"macos-permissions", 24, 12, 0}, {"opener", 7, 3, 0},
                        {"os", 16, 7, 0},              {"process", 4, 2, 0},            {"store", 28, 14, 0},
                        {"updater", 8, 4, 0},          {"fs", 136, 3, 151}};
  for (const auto& s : sizes) {
    const auto& m = c.at(s.key);
    EXPECT_EQ(m.entries.size(), s.entries) << s.key;
    // ASSERT, not EXPECT: the next lines dereference the optional, so the test must stop here when
    // it is unset.
    ASSERT_TRUE(m.default_set) << s.key;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->members.size(), s.default_members) << s.key;
    EXPECT_EQ(m.further_sets.size(), s.further_sets) << s.key;
    // The identifier is stored twice, as map key and inside the entry, and the two must agree.
    for (const auto& [id, e] : m.entries) EXPECT_EQ(e.identifier, id) << s.key;
  }
  // Member lists keep their stored order; a key that is a prefix sorts first.
  EXPECT_EQ(c.at("core").default_set->members.front(), "core:path:default");
  EXPECT_EQ(c.at("core:path").default_set->members.front(), "allow-resolve-directory");
  const auto& window = c.at("core:window").entries;
  // Looking at the direct neighbour also fails if another name sorts between the two, as
  // "allow-set-size-a" would.
  EXPECT_EQ(std::next(window.find("allow-set-size"))->first, "allow-set-size-constraints");
  EXPECT_TRUE(c.at("core").entries.empty());
  EXPECT_EQ(c.at("os").default_set->members.size(), 7u);
  // std::count gives a number that is read as a truth value here: zero occurrences is the passing
  // case, so the host name stays out of the module's default set.
  EXPECT_FALSE(std::count(c.at("os").default_set->members.begin(), c.at("os").default_set->members.end(),
                          "allow-hostname"));
}

TEST(ManifestCatalogue, FileAccessRule) {
  // The manifest must be copied. The catalogue is a temporary that dies at the end of this
  // statement, and a reference into it would dangle.
  const auto fs = app_context::shipped_manifest_catalogue().at("fs");
  EXPECT_EQ(fs.entries.at("allow-read-text-file-lines").allowed_commands,
            (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
  // The two entries are not mirror images: the allow entry also carries the "_next" command, the
  // deny entry names only the first.
  EXPECT_EQ(fs.entries.at("deny-read-text-file-lines").denied_commands,
            (std::vector<std::string>{"read_text_file_lines"}));
  // Granting this one entry admits three commands, not just the one in its name.
  EXPECT_EQ(fs.entries.at("allow-write-file").allowed_commands,
            (std::vector<std::string>{"write_file", "open", "write"}));
  // A set can mix both kinds of entry: here "read-all" contributes commands and "scope-home"
  // contributes paths.
  EXPECT_EQ(fs.further_sets.at("allow-home-read").members, (std::vector<std::string>{"read-all", "scope-home"}));
  // The folder and its contents are separate patterns, and "*" stays within one name, so deeper
  // levels are not covered by this entry.
  EXPECT_EQ(texts(*fs.entries.at("scope-home").allow_scope, "path"), (std::vector<std::string>{"$HOME", "$HOME/*"}));
  EXPECT_EQ(fs.further_sets.at("allow-appdata-meta").members,
            (std::vector<std::string>{"read-meta", "scope-appdata-index"}));
  EXPECT_EQ(texts(*fs.entries.at("scope-app-recursive").allow_scope, "path"),
            (std::vector<std::string>{"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                                      "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}));
  EXPECT_EQ(fs.default_set->members, (std::vector<std::string>{"create-app-specific-dirs",
                                                                "read-app-specific-dirs-recursive", "deny-default"}));
  // A permission name may belong to an entry or to a set, so its absence has to be checked in both
  // maps.
  EXPECT_FALSE(fs.entries.contains("allow-downloads-read"));
  EXPECT_FALSE(fs.further_sets.contains("allow-downloads-read"));
  EXPECT_EQ(fs.entries.at("read-all").allowed_commands.size(), 14u);
  EXPECT_EQ(fs.entries.at("read-files").allowed_commands.size(), 11u);
  // The entry itself exists, or at() would throw; it just carries no paths, which the reader
  // represents as an unset optional and not as an empty list.
  EXPECT_FALSE(fs.entries.at("scope").allow_scope.has_value());
}

// The resolver, run over the capabilities as first designed, gives the table
// those capabilities describe: 150 keys, 165 entries, two global scopes.
TEST(AccessTable, ReferenceCapabilitiesResolveToTheDesignedTable) {
  const AccessTable t = app_context::reference_access_table();
  EXPECT_FALSE(t.checks_app_commands);
  EXPECT_EQ(t.granted_commands.size(), 150u);
  // 150 keys with 165 grants leave 15 extra grants. That fits the 15 doubled commands counted
  // below: 15 keys with two grants and 135 with one give 30 + 135 = 165.
  EXPECT_EQ(entry_count(t), 165u);
  EXPECT_TRUE(t.denied_commands.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  // The nineteen counts add up to the 150 keys above. Modules appear without the "core:" prefix of
  // the catalogue, because access keys are written "plugin:window|..." and not
  // "plugin:core:window|...".
  EXPECT_EQ(keys_per_module(t),
            (std::map<std::string, std::size_t>{{"app", 7},     {"autostart", 3},         {"deep-link", 1},
                                                {"dialog", 5},  {"event", 4},             {"fs", 14},
                                                {"global-shortcut", 4}, {"image", 5},     {"macos-permissions", 12},
                                                {"menu", 22},   {"opener", 2},            {"path", 8},
                                                {"process", 2}, {"resources", 1},         {"store", 14},
                                                {"tray", 11},   {"updater", 4},           {"webview", 4},
                                                {"window", 27}}));
  std::set<std::string> doubled;
  for (const auto& [key, entries] : t.granted_commands)
    if (entries.size() == 2) doubled.insert(key);
  EXPECT_EQ(doubled.size(), 15u);
  EXPECT_TRUE(doubled.contains("plugin:fs|read_file"));
  EXPECT_TRUE(doubled.contains("plugin:updater|check"));
  EXPECT_FALSE(doubled.contains("plugin:fs|read_dir"));
  // Alphabetical, unlike kWindows: the comparison below goes element by element, so the order has
  // to match the table's.
  const std::vector<std::string> all = {"chat_overlay", "main", "recording_overlay"};
  EXPECT_EQ(t.granted_commands.at("plugin:autostart|enable").at(0).window_patterns,
            std::vector<std::string>{"main"});
  EXPECT_EQ(t.granted_commands.at("plugin:window|start_dragging").at(0).window_patterns, all);
  // The index matters: this command has two grants, and the one for the main window alone is the
  // second.
  EXPECT_EQ(t.granted_commands.at("plugin:updater|check").at(1).window_patterns, std::vector<std::string>{"main"});
  EXPECT_FALSE(t.granted_commands.contains("plugin:global-shortcut|register_all"));
  EXPECT_FALSE(t.granted_commands.contains("plugin:window|set_size"));
  EXPECT_FALSE(t.granted_commands.contains("plugin:os|locale"));
  // The exact count rules out a scope for a third module, which the two lookups below would not
  // notice.
  ASSERT_EQ(t.global_scopes.size(), 2u);
  // File scopes keep their pattern under "path", the opener's under "url"; asking for the wrong
  // member throws.
  EXPECT_EQ(texts(t.global_scopes.at("fs").allow_entries, "path"),
            (std::vector<std::string>{"$RESOURCE", "$RESOURCE/**", "$APPDATA", "$APPDATA/**/*"}));
  EXPECT_EQ(texts(t.global_scopes.at("opener").allow_entries, "url"),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

// What ships grants only the module commands the pages call, each to the
// windows whose pages call it; the chat panel, which shows remote text, gets
// the four window queries it needs, the locale and the opener for the links
// of its answers.
TEST(AccessTable, ShippedTableGrantsWhatThePagesCall) {
  const AccessTable t = app_context::shipped_access_table();
  // Three levels: command, its grants, the windows of each grant. So {{"main"}, {"chat_overlay"}}
  // is two grants of one window each, while {{"chat_overlay", "main", "recording_overlay"}} is one
  // grant for three windows. Both the order of grants and the order of windows count in the
  // comparison.
  std::map<std::string, std::vector<std::vector<std::string>>> expected = {
      {"plugin:app|version", {{"main"}}},
      {"plugin:deep-link|get_current", {{"main"}}},
      {"plugin:dialog|ask", {{"main"}}},
      {"plugin:event|emit", {{"main"}}},
      {"plugin:event|emit_to", {{"main"}}},
      {"plugin:dialog|open", {{"main"}}},
      {"plugin:fs|read_file", {{"main"}}},
      {"plugin:fs|stat", {{"main"}}},
      {"plugin:macos-permissions|check_accessibility_permission", {{"main"}}},
      {"plugin:macos-permissions|check_microphone_permission", {{"main"}}},
      {"plugin:macos-permissions|request_accessibility_permission", {{"main"}}},
      {"plugin:macos-permissions|request_microphone_permission", {{"main"}}},
      {"plugin:opener|open_path", {{"main"}}},
      {"plugin:opener|open_url", {{"main"}, {"chat_overlay"}}},
      {"plugin:os|locale", {{"chat_overlay", "main", "recording_overlay"}}},
      {"plugin:process|restart", {{"main"}}},
      {"plugin:updater|check", {{"main"}}},
      {"plugin:updater|download_and_install", {{"main"}}},
      {"plugin:window|inner_position", {{"chat_overlay"}}},
      {"plugin:window|inner_size", {{"chat_overlay"}}},
      {"plugin:window|scale_factor", {{"chat_overlay"}}},
      {"plugin:window|start_dragging", {{"chat_overlay"}}},
  };
  std::map<std::string, std::vector<std::vector<std::string>>> actual;
  std::size_t module_entries = 0;
  for (const auto& [key, entries] : t.granted_commands)
    for (const auto& e : entries) {
      // Stands before the prefix filter, so it covers the application's own commands as well: no
      // grant in the shipped table is for a remote page.
      EXPECT_FALSE(e.remote_url) << key;
      // Keys without the module prefix are the application's own commands, which have their own
      // test at the end.
      if (!key.starts_with(desktop::kModulePrefix)) continue;
      actual[key].push_back(e.window_patterns);
      ++module_entries;
    }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(actual.size(), 22u);
  // 22 commands but 23 grants, because open_url has one for the main window and another for the
  // chat panel.
  EXPECT_EQ(module_entries, 23u);
  const AccessTable reference = app_context::reference_access_table();
  EXPECT_EQ(t.global_scopes, reference.global_scopes) << "the scopes stay as designed";
  // The context must carry the same grants as the table examined here, otherwise these tests would
  // describe something the application does not use.
  EXPECT_EQ(app_context::build_application_context().access_table.granted_commands, t.granted_commands);
}

TEST(AccessTable, RefusalsOfTheShippedTable) {
  const AccessTable t = app_context::shipped_access_table();
  // From the chat panel, with the exact text the page receives.
  auto refused = desktop::check_access(t, "plugin:autostart|enable", Caller{"chat_overlay", "chat_overlay", {}});
  // Must stop the test on failure, because reading error() from a result that holds a value is
  // undefined.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command plugin:autostart|enable not allowed by ACL");
  // Refused everywhere: window changes, and what the chat panel was once
  // granted although no page calls it.
  for (const char* key : {"plugin:window|set_size", "plugin:window|hide", "plugin:autostart|enable",
                          "plugin:store|set", "plugin:global-shortcut|register", "plugin:process|exit",
                          "plugin:clipboard-manager|read_text", "plugin:log|log", "plugin:event|listen",
                          "plugin:fs|write_file", "plugin:os|hostname"})
    for (const auto& w : kWindows) EXPECT_FALSE(admitted(t, key, w)) << key << " from " << w;
  // Updater, restart, files and opener: the main window only.
  // Sending events too: a panel that shows remote text cannot fake a
  // back-end event ("deep-link://new-url" carrying someone else's session).
  for (const char* key : {"plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart",
                          "plugin:fs|read_file", "plugin:opener|open_path", "plugin:dialog|open", "plugin:event|emit",
                          "plugin:event|emit_to"}) {
    // The main window goes first for a reason: its success shows that the key is spelled correctly
    // and granted, so the two refusals that follow are about the window.
    EXPECT_TRUE(admitted(t, key, "main")) << key;
    EXPECT_FALSE(admitted(t, key, "chat_overlay")) << key;
    EXPECT_FALSE(admitted(t, key, "recording_overlay")) << key;
  }
  EXPECT_TRUE(admitted(t, "plugin:window|start_dragging", "chat_overlay"));
  EXPECT_TRUE(admitted(t, "plugin:opener|open_url", "chat_overlay"));
  EXPECT_FALSE(admitted(t, "plugin:opener|open_url", "recording_overlay"));
  // The main window is not a superset of the panels: dragging is granted to the chat panel alone.
  EXPECT_FALSE(admitted(t, "plugin:window|start_dragging", "main"));
  // This command is granted to all three known windows, so the refusal shows that the grant goes
  // by name and does not admit just any window.
  EXPECT_FALSE(admitted(t, "plugin:os|locale", "fourth_window")) << "an unknown window gets nothing";
  // Same command and window name as a local call that is granted; only the page address differs,
  // so the address alone causes the refusal.
  EXPECT_FALSE(desktop::check_access(t, "plugin:os|locale", Caller{"main", "main", "https://example.org/"}))
      << "a remote page gets nothing";
}

// The application's own commands pass the check too: the panels get only what
// their pages call, so a compromised chat page can neither point a provider at
// its own server nor have the back end send a key there.
TEST(AccessTable, ApplicationCommandsOfThePanelsAreWhatTheirPagesCall) {
  const AccessTable t = app_context::shipped_access_table();
  // The reference table has this flag off, so the shipped table must be seen to differ before the
  // application commands are examined.
  EXPECT_TRUE(t.checks_app_commands);
  // Collects the application commands that the check admits for one window. It walks the granted
  // keys only, so a command without any grant cannot appear in the result.
  auto granted_to = [&](const std::string& window) {
    std::set<std::string> out;
    for (const auto& [key, entries] : t.granted_commands)
      if (!key.starts_with(desktop::kModulePrefix) && admitted(t, key, window)) out.insert(key);
    return out;
  };
  // An exact set, so a grant added for this panel fails here until it is listed, just as a lost
  // one does.
  EXPECT_EQ(granted_to("chat_overlay"),
            (std::set<std::string>{"cancel_chat_voice_input", "end_chat_voice_input", "get_app_settings",
                                   "get_chat_selected_text", "refresh_chat_selected_text", "save_chat_overlay_bounds",
                                   "send_chat_audio_chunk", "send_chat_question", "start_chat_voice_input",
                                   "toggle_chat_overlay"}));
  // get_app_settings is the only command that both panels share.
  EXPECT_EQ(granted_to("recording_overlay"),
            (std::set<std::string>{"cancel_operation", "copy_text_to_clipboard", "dismiss_copy_overlay_command",
                                   "get_app_settings"}));
  for (const char* key : {"change_post_process_base_url_setting", "fetch_post_process_models",
                          "change_post_process_api_key_setting", "change_app_language_setting", "delete_history_entry",
                          "get_history_items", "start_sign_in", "sign_out"}) {
    EXPECT_TRUE(admitted(t, key, "main")) << key;
    // The last name belongs to no known window; it must be refused in the same way as the two real
    // panels.
    for (const char* panel : {"chat_overlay", "recording_overlay", "fourth_window"}) {
      auto refused = desktop::check_access(t, key, Caller{panel, panel, {}});
      ASSERT_FALSE(refused) << key << " from " << panel;
      // For an application command the message carries the bare name, with no "plugin:" part.
      EXPECT_EQ(refused.error(), "Command " + std::string(key) + " not allowed by ACL");
    }
  }
  // Even the window with the widest grants is refused a command that the table does not know.
  EXPECT_FALSE(admitted(t, "no_such_command", "main")) << "a name outside the contract is no one's";
  // Only the number is fixed for the main window, so granting it another command means raising
  // this count.
  EXPECT_EQ(granted_to("main").size(), 133u) << "the main page is the whole settings interface";
}
