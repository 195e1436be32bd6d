#!/usr/bin/python3
"""Builds the permission catalogue and resolves the capabilities into the
access table, as C++ source compiled into the executable.

usage: generate.py MANIFESTS FS CAPABILITIES CONTRACT OUTPUT FUNCTION_PREFIX

A capability's "commands" are the application's own commands its windows may
call ("*": every command of the contract); once any capability names one, the
table checks the application's commands too, and a command no capability names
is refused from every window.

Writes FUNCTION_PREFIX_manifest_catalogue() and FUNCTION_PREFIX_access_table().
"""
import json
import sys


def entry_id(prefix, command):
    return prefix + command.replace("_", "-")


def rule_entries(commands):
    entries = {}
    for c in commands:
        entries[entry_id("allow-", c)] = {"allow": [c], "deny": []}
        entries[entry_id("deny-", c)] = {"allow": [], "deny": [c]}
    return entries


def build_catalogue(manifests, fs):
    catalogue = {}
    for key, spec in manifests.items():
        if key.startswith("_"):
            continue
        entries = rule_entries(spec["commands"])
        for ident, extra in spec.get("extra", {}).items():
            entries[ident] = {"allow": extra.get("allow", []), "deny": extra.get("deny", []),
                              "allow_scope": extra.get("allow_scope")}
        commands = set(spec["commands"])
        members = []
        for m in spec["default"]:
            # A bare command stands for its allow entry.
            members.append(entry_id("allow-", m) if m in commands else m)
        catalogue[key] = {"entries": entries, "default": members, "sets": {}}
    catalogue["fs"] = build_fs(fs)
    return catalogue


def build_fs(fs):
    entries = rule_entries(fs["commands"])
    for ident, allowed in fs["allow_overrides"].items():
        entries[ident]["allow"] = list(allowed)
    for ident, allowed in fs["bundles"].items():
        entries[ident] = {"allow": list(allowed), "deny": []}
    for ident in fs["empty"]:
        entries[ident] = {"allow": [], "deny": []}

    def var(short):
        return "$" + short.upper()

    def scope_shapes(dirs):
        plain, index, recursive = [], [], []
        for d in dirs:
            plain += [var(d), var(d) + "/*"]
            index += [var(d)]
            recursive += [var(d), var(d) + "/**"]
        return plain, index, recursive

    sets = {}
    names = [(d, [d]) for d in fs["base_directories"]] + [("app", fs["app_directories"])]
    for short, dirs in names:
        plain, index, recursive = scope_shapes(dirs)
        for suffix, paths in (("", plain), ("-index", index), ("-recursive", recursive)):
            entries["scope-" + short + suffix] = {"allow": [], "deny": [],
                                                  "allow_scope": [{"path": p} for p in paths]}
        sets["allow-%s-meta" % short] = ["read-meta", "scope-%s-index" % short]
        sets["allow-%s-meta-recursive" % short] = ["read-meta", "scope-%s-recursive" % short]
        sets["allow-%s-read" % short] = ["read-all", "scope-%s" % short]
        sets["allow-%s-read-recursive" % short] = ["read-all", "scope-%s-recursive" % short]
        sets["allow-%s-write" % short] = ["write-all", "scope-%s" % short]
        sets["allow-%s-write-recursive" % short] = ["write-all", "scope-%s-recursive" % short]
    sets.update(fs["extra_sets"])
    return {"entries": entries, "default": list(fs["default"]), "sets": sets}


def split_reference(ref):
    """"core:window:allow-x" -> ("core:window", "allow-x"); "fs:scope" -> ("fs", "scope")."""
    parts = ref.split(":")
    if parts[0] == "core" and len(parts) == 3:
        return "core:" + parts[1], parts[2]
    if len(parts) != 2:
        raise SystemExit("bad permission reference: " + ref)
    return parts[0], parts[1]


def plugin_name(module_key):
    return module_key[len("core:"):] if module_key.startswith("core:") else module_key


def resolve(catalogue, capabilities):
    granted, denied, global_scopes = {}, {}, {}

    def add_scope(module_key, allow, deny):
        s = global_scopes.setdefault(plugin_name(module_key), {"allow": [], "deny": []})
        s["allow"] += allow
        s["deny"] += deny

    def apply(module_key, ident, windows, seen):
        manifest = catalogue.get(module_key)
        if manifest is None:
            raise SystemExit("no manifest " + module_key)
        if ident == "default" or ident in manifest["sets"]:
            members = manifest["default"] if ident == "default" else manifest["sets"][ident]
            for m in members:
                if ":" in m:  # another manifest's group: "core:window:default"
                    sub_module, sub_ident = m.rsplit(":", 1)
                    apply(sub_module, sub_ident, windows, seen)
                else:
                    apply(module_key, m, windows, seen)
            return
        entry = manifest["entries"].get(ident)
        if entry is None:
            raise SystemExit("no permission %s:%s" % (module_key, ident))
        for c in entry["allow"]:
            granted.setdefault("plugin:%s|%s" % (plugin_name(module_key), c), []).append(windows)
        for c in entry["deny"]:
            denied.setdefault("plugin:%s|%s" % (plugin_name(module_key), c), []).append(windows)
        if not entry["allow"] and not entry["deny"]:
            add_scope(module_key, entry.get("allow_scope") or [], entry.get("deny_scope") or [])

    for cap in capabilities["capabilities"]:
        windows = sorted(cap["windows"], key=lambda s: s.encode())
        for p in cap.get("permissions", []):
            if isinstance(p, dict):
                module_key, _ = split_reference(p["identifier"])
                add_scope(module_key, p.get("allow", []), p.get("deny", []))
            else:
                module_key, ident = split_reference(p)
                apply(module_key, ident, windows, set())
    return granted, denied, global_scopes


def resolve_app_commands(capabilities, contract_names):
    granted = {}
    for cap in capabilities["capabilities"]:
        windows = sorted(cap["windows"], key=lambda s: s.encode())
        for c in cap.get("commands", []):
            names = contract_names if c == "*" else [c]
            if c != "*" and c not in contract_names:
                raise SystemExit("capability %s names %s, which is no command of the contract" % (cap["identifier"], c))
            for name in names:
                granted.setdefault(name, []).append(windows)
    return granted


def cxx_text(s):
    return json.dumps(s)


def cxx_list(items):
    return "{" + ", ".join(cxx_text(i) for i in items) + "}"


def cxx_json_list(values):
    return "{" + ", ".join("Json::parse(R\"json(%s)json\")" % json.dumps(v, separators=(",", ":")) for v in values) + "}"


def bytewise(keys):
    return sorted(keys, key=lambda s: s.encode())


def main():
    manifests_path, fs_path, caps_path, contract_path, out_path, prefix = sys.argv[1:7]
    with open(manifests_path) as f:
        manifests = json.load(f)
    with open(fs_path) as f:
        fs = json.load(f)
    with open(caps_path) as f:
        capabilities = json.load(f)
    catalogue = build_catalogue(manifests, fs)
    granted, denied, global_scopes = resolve(catalogue, capabilities)
    with open(contract_path) as f:
        contract_names = [c["name"] for c in json.load(f)["commands"]]
    app_granted = resolve_app_commands(capabilities, contract_names)
    granted.update(app_granted)

    out = []
    w = out.append
    w("// Generated by src/app_context/acl/generate.py from %s; do not edit." % caps_path.split("/")[-1])
    w('#include "app_context/acl.hpp"')
    w("")
    w("namespace vellacor::app_context {")
    w("")
    w("using desktop::Json;")
    w("")
    w("ManifestCatalogue %s_manifest_catalogue();" % prefix)
    w("desktop::AccessTable %s_access_table();" % prefix)
    w("")
    w("ManifestCatalogue %s_manifest_catalogue() {" % prefix)
    w("  ManifestCatalogue c;")
    for key in bytewise(catalogue):
        m = catalogue[key]
        w("  {")
        w("    ModuleManifest m;")
        w("    m.default_set = PermissionGroup{\"default\", \"\", %s};" % cxx_list(m["default"]))
        for ident in bytewise(m["entries"]):
            e = m["entries"][ident]
            scope = e.get("allow_scope")
            scope_text = "std::vector<Json>%s" % cxx_json_list(scope) if scope else "std::nullopt"
            w("    m.entries.emplace(%s, PermissionEntry{%s, %s, %s, %s, std::nullopt});" %
              (cxx_text(ident), cxx_text(ident), cxx_list(e["allow"]), cxx_list(e["deny"]), scope_text))
        for ident in bytewise(m["sets"]):
            w("    m.further_sets.emplace(%s, PermissionGroup{%s, \"\", %s});" %
              (cxx_text(ident), cxx_text(ident), cxx_list(m["sets"][ident])))
        w("    c.emplace(%s, std::move(m));" % cxx_text(key))
        w("  }")
    w("  return c;")
    w("}")
    w("")
    w("desktop::AccessTable %s_access_table() {" % prefix)
    w("  desktop::AccessTable t;")
    w("  t.checks_app_commands = %s;" % ("true" if app_granted else "false"))
    w("  auto local = [](std::vector<std::string> windows) {")
    w("    return desktop::GrantedCommand{std::nullopt, std::move(windows), {}, std::nullopt};")
    w("  };")
    for name, table in (("granted_commands", granted), ("denied_commands", denied)):
        for key in bytewise(table):
            entries = ", ".join("local(%s)" % cxx_list(ws) for ws in table[key])
            w("  t.%s.emplace(%s, std::vector<desktop::GrantedCommand>{%s});" % (name, cxx_text(key), entries))
    for module in bytewise(global_scopes):
        s = global_scopes[module]
        w("  t.global_scopes.emplace(%s, desktop::ScopeSet{std::vector<Json>%s, std::vector<Json>%s});" %
          (cxx_text(module), cxx_json_list(s["allow"]), cxx_json_list(s["deny"])))
    w("  return t;")
    w("}")
    w("")
    w("}  // namespace vellacor::app_context")
    text = "\n".join(out) + "\n"
    try:
        with open(out_path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out_path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
