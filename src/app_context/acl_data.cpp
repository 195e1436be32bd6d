/*
 * Turns the generated JSON text into the permission catalogue and the access table. Each public
 * reader parses the whole text into a local document, walks its lists of [key, value] pairs
 * through each_pair and copies what it finds into maps, so the result does not depend on the text
 * staying alive. When a name is repeated within one list, emplace keeps the first value.
 */
#include "app_context/acl_data.hpp"

#include <utility>

namespace vellacor::app_context {

using desktop::Json;

namespace {

std::vector<std::string> strings(const Json& list) {
  return list.get<std::vector<std::string>>();
}

std::vector<Json> values(const Json& list) {
  // A JSON null iterates as empty and gives an empty list here, whereas strings() throws for it.
  return std::vector<Json>(list.begin(), list.end());
}

// [[key, value], ...] in the generator's bytewise order.
template <typename Fn>
void each_pair(const Json& pairs, Fn&& fn) {
  for (const Json& pair : pairs) fn(pair.at(0).get<std::string>(), pair.at(1));
}

std::map<std::string, std::vector<desktop::GrantedCommand>> commands(const Json& pairs) {
  std::map<std::string, std::vector<desktop::GrantedCommand>> out;
  each_pair(pairs, [&](const std::string& name, const Json& grants) {
    std::vector<desktop::GrantedCommand> list;
    // One grant per inner list: [["main"], ["chat_overlay"]] becomes two entries, not one entry
    // with two windows.
    for (const Json& windows : grants) {
      // The application's own pages only.
      list.push_back(desktop::GrantedCommand{std::nullopt, strings(windows), {}, std::nullopt});
    }
    out.emplace(name, std::move(list));
  });
  return out;
}

}  // namespace

ManifestCatalogue manifest_catalogue_from_data(std::string_view data) {
  const Json doc = Json::parse(data);
  ManifestCatalogue c;
  each_pair(doc.at("catalogue"), [&](const std::string& key, const Json& manifest) {
    ModuleManifest m;
    m.default_set = PermissionGroup{"default", "", strings(manifest.at("default"))};
    each_pair(manifest.at("entries"), [&](const std::string& ident, const Json& e) {
      std::optional<std::vector<Json>> scope;
      // An absent, null or empty scope leaves the optional unset, so users of allow_scope must
      // test it before reading.
      if (const auto it = e.find("allow_scope"); it != e.end() && it->is_array() && !it->empty()) {
        scope = values(*it);
      }
      m.entries.emplace(ident, PermissionEntry{ident, strings(e.at("allow")), strings(e.at("deny")), std::move(scope),
                                               std::nullopt});
    });
    each_pair(manifest.at("sets"), [&](const std::string& ident, const Json& members) {
      m.further_sets.emplace(ident, PermissionGroup{ident, "", strings(members)});
    });
    c.emplace(key, std::move(m));
  });
  return c;
}

desktop::AccessTable access_table_from_data(std::string_view data) {
  const Json doc = Json::parse(data);
  desktop::AccessTable t;
  t.checks_app_commands = doc.at("checks_app_commands").get<bool>();
  t.granted_commands = commands(doc.at("granted_commands"));
  t.denied_commands = commands(doc.at("denied_commands"));
  each_pair(doc.at("global_scopes"), [&](const std::string& module, const Json& s) {
    t.global_scopes.emplace(module, desktop::ScopeSet{values(s.at("allow")), values(s.at("deny"))});
  });
  return t;
}

}  // namespace vellacor::app_context
