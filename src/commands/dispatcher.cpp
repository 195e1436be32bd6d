/*
 * Turns a page's named call into a run of the registered body and a single resolve or reject. A
 * call enters through dispatch, which finds the entry by name and runs its body in place or on the
 * runtime's blocking pool, depending on mode and lane. The body pulls its arguments out of the
 * payload through Args, and the read_* functions check each JSON value's type and range, returning
 * error text instead of throwing. Whatever the body returns or throws then goes through answer,
 * which replies to the page.
 */
#include "commands/dispatcher.hpp"

#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace vellacor::commands {

namespace {
constexpr std::string_view kTarget = "vellacor_app_lib::commands";
}

// Drops each underscore and upper-cases the character after it: "app_data_dir" becomes
// "appDataDir". A key without underscores comes back unchanged, so a camelCase key passes through
// as it is. A leading underscore capitalises the first letter, and a trailing one just disappears.
std::string camel_case_key(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::expected<bool, std::string> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected("invalid type: " + describe_json(v) + ", expected a boolean");
}

std::expected<std::string, std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected("invalid type: " + describe_json(v) + ", expected a string");
}

// Whole numbers are accepted too, so a page may send 7 where 7.0 is meant.
std::expected<double, std::string> read_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected("invalid type: " + describe_json(v) + ", expected f64");
}

// Beyond the range of f32 the value would be infinity, which no stored
// settings record can hold.
std::expected<float, std::string> read_f32(const Json& v) {
  if (!v.is_number()) return std::unexpected("invalid type: " + describe_json(v) + ", expected f32");
  const float f = static_cast<float>(v.get<double>());
  if (!std::isfinite(f)) return std::unexpected("invalid value: " + describe_json(v) + ", expected f32");
  return f;
}

// The JSON library's is_number_integer is also true for unsigned values, so those are excluded
// first and range-checked separately. 9223372036854775808, one past the maximum, gives "invalid
// value", while 7.0 is a float and gives "invalid type".
std::expected<std::int64_t, std::string> read_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected i64");
  }
  return std::unexpected("invalid type: " + describe_json(v) + ", expected i64");
}

std::expected<std::uint64_t, std::string> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Only signed values get here, since unsigned ones returned above. A signed 7 is accepted and -1
  // is refused before the cast could wrap it to a huge number.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u64");
  }
  return std::unexpected("invalid type: " + describe_json(v) + ", expected u64");
}

std::string Args::invalid(std::string_view key, std::string_view description) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(description);
}

// A null pointer means an optional key is absent; a key sent as JSON null yields a pointer to that
// null value instead. The pointer refers into the payload, so it must not outlive it.
std::expected<const Json*, std::string> Args::lookup(const std::string& key, bool optional) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(*payload_)) {
    if (optional) return nullptr;
    return std::unexpected(invalid(key, "command " + command_ + " expected a value for key " + key +
                                            " but the call used a byte payload"));
  }
  const auto& obj = std::get<Json>(*payload_);
  // A JSON payload that isn't an object counts as having no keys, so only required lookups fail on
  // it.
  if (obj.is_object()) {
    if (auto it = obj.find(key); it != obj.end()) return &*it;
  }
  if (optional) return nullptr;
  return std::unexpected(invalid(key, "command " + command_ + " missing required key " + key));
}

void CommandTable::add(std::string name, Mode mode, Body body, Lane lane) {
  // Adding a name a second time replaces the earlier entry.
  entries_.insert_or_assign(std::move(name), Entry{mode, std::move(body), lane});
}

bool CommandTable::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

std::optional<Mode> CommandTable::mode(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.mode;
}

bool CommandTable::is_prompt(std::string_view name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.lane == Lane::prompt;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& [k, v] : entries_) out.push_back(k);
  return out;
}

void answer(const desktop::Responder& reply, const Body& body, const desktop::App& app, const Args& args) {
  try {
    auto r = body(app, args);
    if (r)
      reply.resolve(std::move(*r));
    else
      reply.reject(std::move(r.error()));
  } catch (const std::exception& e) {
    // An exception becomes a rejection, so the page still gets an answer. Errors the body returns
    // normally are passed on without logging.
    log::error(kTarget, "command {} failed unexpectedly: {}", args.command(), e.what());
    reply.reject("command " + args.command() + " failed: " + e.what());
  }
}

// False means the name is unknown and nothing was replied. True means the call was taken on,
// though a pooled body may not have run yet.
bool CommandTable::dispatch(desktop::CommandRequest& request) const {
  auto it = entries_.find(request.name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  if (entry.mode == Mode::sync) {
    Args args(request.name, request.payload);
    answer(request.reply, entry.body, request.app(), args);
    return true;
  }
  // The request moves into the task; nothing waits for it.
  auto task = [body = entry.body, name = request.name, payload = request.payload, reply = request.reply,
               app = request.app()] {
    // Args is built here over the task's own payload copy, because the request may be gone by the
    // time a pool thread runs this.
    Args args(name, payload);
    answer(reply, body, app, args);
  };
  if (entry.lane == Lane::prompt) {
    // Short by its lane, and already off its window's queue (the desktop
    // layer's prompt calls): answered right here.
    task();
  } else {
    core::Runtime::global().spawn_blocking(std::move(task));
  }
  return true;
}

}  // namespace vellacor::commands
