// Writes the page-side command bindings from the command contract.
// Usage: node gen-bindings.mjs <contract.json> <out.ts>
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname } from "node:path";

const [contractPath, outPath] = process.argv.slice(2);
if (!contractPath || !outPath) {
  console.error("usage: gen-bindings.mjs <contract.json> <out.ts>");
  process.exit(2);
}
const contract = JSON.parse(readFileSync(contractPath, "utf8"));

const camel = (s) => s.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
const scalars = { string: "string", boolean: "boolean", f32: "number", f64: "number", i64: "number", u64: "number", null: "null", object: "Record<string, unknown>" };

function tsType(t) {
  if (t.endsWith("?")) return `${tsType(t.slice(0, -1))} | null`;
  if (t.endsWith("[]")) {
    const inner = tsType(t.slice(0, -2));
    return /[ |]/.test(inner) ? `(${inner})[]` : `${inner}[]`;
  }
  if (t in scalars) return scalars[t];
  if (t in contract.types) return t;
  throw new Error(`unknown type ${t}`);
}

const problems = [];
const seen = new Set();
for (const c of contract.commands) {
  if (seen.has(c.name)) problems.push(`${c.name} is listed twice`);
  seen.add(c.name);
  if (!/^[a-z][a-z0-9_]*$/.test(c.name)) problems.push(`${c.name} is not a snake_case name`);
  for (const [key, type] of c.args) {
    if (!/^[a-z][a-zA-Z0-9]*$/.test(key)) problems.push(`${c.name}: ${key} is not a camelCase key`);
    tsType(type);
  }
  tsType(c.result);
}
if (problems.length) {
  console.error(problems.join("\n"));
  process.exit(1);
}

const out = [];
out.push("// Generated from src/commands/contract.json by scripts/gen-bindings.mjs. Do not edit.");
out.push('import { invoke } from "../bridge/core";');
out.push('import { settle, type CommandResult } from "../bridge/result";');
out.push("");
out.push("export type { CommandResult };");
for (const [name, def] of Object.entries(contract.types)) {
  if (def.oneOf) out.push(`export type ${name} = ${def.oneOf.map((v) => JSON.stringify(v)).join(" | ")};`);
  else if (def.fields)
    out.push(`export interface ${name} {\n${def.fields.map(([f, t]) => `  ${f}: ${tsType(t)};`).join("\n")}\n}`);
  // Its fields come with the page that reads it.
  else out.push(`export type ${name} = Record<string, unknown>;`);
}
out.push("");
out.push("export const commands = {");
for (const c of contract.commands) {
  const params = c.args.map(([k, t]) => `${k}: ${tsType(t)}`).join(", ");
  const argObj = c.args.length ? `, { ${c.args.map(([k]) => k).join(", ")} }` : "";
  const result = tsType(c.result);
  let body;
  if (c.fallible) body = `settle(invoke<${result}>(${JSON.stringify(c.name)}${argObj}))`;
  else if (c.result === "null") body = `invoke<null>(${JSON.stringify(c.name)}${argObj}).then(() => undefined)`;
  else body = `invoke<${result}>(${JSON.stringify(c.name)}${argObj})`;
  const ret = c.fallible ? `Promise<CommandResult<${result}>>` : c.result === "null" ? "Promise<void>" : `Promise<${result}>`;
  out.push(`  ${camel(c.name)}: (${params}): ${ret} => ${body},`);
}
out.push("};");
out.push("");
out.push(`export const COMMAND_NAMES = ${JSON.stringify(contract.commands.map((c) => c.name))} as const;`);
out.push(`export type CommandName = (typeof COMMAND_NAMES)[number];`);
out.push(`export const EVENT_NAMES = ${JSON.stringify(contract.events.map((e) => e.name))} as const;`);
out.push(`export type EventName = (typeof EVENT_NAMES)[number];`);
out.push("");

mkdirSync(dirname(outPath), { recursive: true });
const text = out.join("\n");
// Unchanged output keeps its time stamp, so nothing downstream rebuilds.
let old = null;
try {
  old = readFileSync(outPath, "utf8");
} catch {}
if (old !== text) writeFileSync(outPath, text);
