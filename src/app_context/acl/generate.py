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

    # The tables travel as one JSON text that acl_data.cpp reads: thousands of
    # initialiser lists as C++ took a minute and a half to compile per tree.
    data = {
        "catalogue": [
            [key, {
                "default": catalogue[key]["default"],
                "entries": [[ident, catalogue[key]["entries"][ident]] for ident in bytewise(catalogue[key]["entries"])],
                "sets": [[ident, catalogue[key]["sets"][ident]] for ident in bytewise(catalogue[key]["sets"])],
            }] for key in bytewise(catalogue)
        ],
        "checks_app_commands": bool(app_granted),
        "granted_commands": [[key, granted[key]] for key in bytewise(granted)],
        "denied_commands": [[key, denied[key]] for key in bytewise(denied)],
        "global_scopes": [[module, global_scopes[module]] for module in bytewise(global_scopes)],
    }
    text_data = json.dumps(data, separators=(",", ":"))
    if ")acl_json\"" in text_data:
        raise SystemExit("the access data holds the end of its own literal")

    out = []
    w = out.append
    w("// Generated by src/app_context/acl/generate.py from %s; do not edit." % caps_path.split("/")[-1])
    w('#include "app_context/acl.hpp"')
    w('#include "app_context/acl_data.hpp"')
    w("")
    w("namespace vellacor::app_context {")
    w("")
    w("ManifestCatalogue %s_manifest_catalogue();" % prefix)
    w("desktop::AccessTable %s_access_table();" % prefix)
    w("")
    w("namespace {")
    w('constexpr char k_data[] = R"acl_json(%s)acl_json";' % text_data)
    w("}  // namespace")
    w("")
    w("ManifestCatalogue %s_manifest_catalogue() { return manifest_catalogue_from_data(k_data); }" % prefix)
    w("desktop::AccessTable %s_access_table() { return access_table_from_data(k_data); }" % prefix)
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
