#pragma once
// The command layer: pages call back-end commands by name with an object of
// camelCase arguments. Each module adds its commands to the table; the
// dispatcher reads arguments, runs the body (inline, or as a task of the
// runtime for asynchronous commands) and answers exactly once.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "desktop/app.hpp"

namespace vellacor::commands {

using Json = desktop::Json;
using CommandResult = std::expected<Json, std::string>;

// `provider_id` -> `providerId`.
std::string camel_case_key(std::string_view snake);

// What a JSON value is, in words, for type errors: `string "x"`, `integer 1`, ...
std::string describe_json(const Json& value);

// Reads the arguments of one call. Every failure text is the one a page sees.
class Args {
 public:
  Args(std::string command, const desktop::Payload& payload) : command_(std::move(command)), payload_(&payload) {}

  const std::string& command() const { return command_; }

  // A required value under the camelCase form of `name`.
  template <typename T>
  std::expected<T, std::string> get(std::string_view name) const {
    auto key = camel_case_key(name);
    auto raw = lookup(key, /*optional=*/false);
    if (!raw) return std::unexpected(raw.error());
    return convert<T>(key, **raw);
  }

  // An optional value: absent, null or a non-object payload read as none.
  template <typename T>
  std::expected<std::optional<T>, std::string> get_optional(std::string_view name) const {
    auto key = camel_case_key(name);
    auto raw = lookup(key, /*optional=*/true);
    if (!raw) return std::unexpected(raw.error());
    if (*raw == nullptr || (*raw)->is_null()) return std::optional<T>();
    auto v = convert<T>(key, **raw);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }

  std::string invalid(std::string_view key, std::string_view description) const;

 private:
  // nullptr inside the expected: optional and absent.
  std::expected<const Json*, std::string> lookup(const std::string& key, bool optional) const;

  template <typename T>
  std::expected<T, std::string> convert(const std::string& key, const Json& v) const;

  std::string command_;
  const desktop::Payload* payload_;
};

// Readers of the value types; named types use their from_json.
std::expected<bool, std::string> read_bool(const Json& v);
std::expected<std::string, std::string> read_string(const Json& v);
std::expected<double, std::string> read_f64(const Json& v);
std::expected<float, std::string> read_f32(const Json& v);
std::expected<std::int64_t, std::string> read_i64(const Json& v);
std::expected<std::uint64_t, std::string> read_u64(const Json& v);

template <typename T>
std::expected<T, std::string> Args::convert(const std::string& key, const Json& v) const {
  std::expected<T, std::string> r = std::unexpected(std::string());
  if constexpr (std::is_same_v<T, bool>) {
    r = read_bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    r = read_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    r = read_f64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    r = read_f32(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    r = read_i64(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    r = read_u64(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    auto u = read_u64(v);
    if (u && *u > 0xffffffffu) u = std::unexpected("invalid value: integer `" + std::to_string(*u) + "`, expected u32");
    if (u)
      r = static_cast<std::uint32_t>(*u);
    else
      r = std::unexpected(u.error());
  } else if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<float>>) {
    if (!v.is_array()) {
      r = std::unexpected("invalid type: " + describe_json(v) + ", expected a sequence");
    } else {
      T out;
      for (auto& item : v) {
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          auto s = read_string(item);
          if (!s) return std::unexpected(invalid(key, s.error()));
          out.push_back(*s);
        } else {
          auto f = read_f32(item);
          if (!f) return std::unexpected(invalid(key, f.error()));
          out.push_back(*f);
        }
      }
      r = std::move(out);
    }
  } else {
    try {
      r = v.get<T>();
    } catch (const std::exception& e) {
      r = std::unexpected(std::string(e.what()));
    }
  }
  if (!r) return std::unexpected(invalid(key, r.error()));
  return r;
}

// A shared state fetched by type; `param` is the parameter's snake_case name.
template <typename T>
std::expected<std::shared_ptr<T>, std::string> state(const desktop::App& app, const std::string& command,
                                                     std::string_view param) {
  if (auto s = app.try_state<T>()) return s;
  return std::unexpected("state not managed for field `" + camel_case_key(param) + "` on command `" + command +
                         "`: it must be registered before the command is used");
}

enum class Mode { sync, async };
// How a command waits: `shared` ones in their window's queue, the
// asynchronous ones then on the shared workers with every other one;
// `prompt` ones (cancels) never wait behind other work: they skip their
// window's queue (see `is_prompt`) and run at once on the thread that takes
// them off it, asynchronous ones too (a cancel behind the download it
// cancels on the shared workers would wait for it).
enum class Lane { shared, prompt };
using Body = std::function<CommandResult(const desktop::App& app, const Args& args)>;

class CommandTable {
 public:
  void add(std::string name, Mode mode, Body body, Lane lane = Lane::shared);
  bool contains(std::string_view name) const;
  std::optional<Mode> mode(std::string_view name) const;
  // For the desktop layer's prompt_commands: a command of the prompt lane.
  bool is_prompt(std::string_view name) const;
  std::vector<std::string> names() const;
  // Selects, reads and runs; false when the name is not a command.
  bool dispatch(desktop::CommandRequest& request) const;

 private:
  struct Entry {
    Mode mode;
    Body body;
    Lane lane;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// Runs a body and turns its outcome, or an escaped exception, into the answer.
void answer(const desktop::Responder& reply, const Body& body, const desktop::App& app, const Args& args);

}  // namespace vellacor::commands
