/*
 * Turns the optional segment list of a command's arguments into history segments.
 * read_file_transcription_segments fetches the raw JSON and hands each item to read_segment, which
 * reads the fields in order and stops at the first that fails. The inner readers return bare
 * messages; the outer function passes them through args.invalid, which adds the argument and the
 * command.
 */
#include "commands/segments_arg.hpp"

#include <tuple>

namespace vellacor::commands {
namespace {

std::expected<std::uint32_t, std::string> read_index(const Json& v) {
  auto u = read_u64(v);
  if (!u) return std::unexpected(u.error());
  // 4294967295 passes and 4294967296 is refused; without this check the cast below would turn the
  // latter into 0.
  if (*u > 0xffffffffu) return std::unexpected("invalid value: integer `" + std::to_string(*u) + "`, expected u32");
  return static_cast<std::uint32_t>(*u);
}

// Null is a valid time, namely an unknown one, and gives an empty optional, not an error.
std::expected<std::optional<double>, std::string> read_time(const Json& v) {
  if (v.is_null()) return std::optional<double>();
  auto f = read_f64(v);
  if (!f) return std::unexpected(f.error());
  return std::optional(*f);
}

// A segment is an object, or an array of its four fields in order.
std::expected<history::FileTranscriptionSegment, std::string> read_segment(const Json& v) {
  if (!v.is_object() && !v.is_array())
    return std::unexpected("invalid type: " + describe_json(v) + ", expected struct FileTranscriptionSegment");
  if (v.is_array() && v.size() != 4)
    return std::unexpected("invalid length " + std::to_string(v.size()) +
                           ", expected struct FileTranscriptionSegment with 4 elements");
  auto field = [&](std::size_t position, const char* name) -> const Json* {
    // The length was checked above, so positions 0 to 3 exist. A null result is therefore possible
    // only for an object that lacks the key.
    if (v.is_array()) return &v[position];
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  };
  history::FileTranscriptionSegment out;
  const Json* index = field(0, "index");
  if (!index) return std::unexpected(std::string("missing field `index`"));
  auto i = read_index(*index);
  if (!i) return std::unexpected(i.error());
  out.index = *i;
  const Json* text = field(1, "text");
  if (!text) return std::unexpected(std::string("missing field `text`"));
  auto t = read_string(*text);
  if (!t) return std::unexpected(t.error());
  out.text = std::move(*t);
  // The tuples carry pointers to the two times, because a value in a tuple would be a copy and the
  // result would never reach `out`.
  for (auto [position, name, slot] : {std::tuple{2u, "start_time_sec", &out.start_time_sec},
                                      std::tuple{3u, "end_time_sec", &out.end_time_sec}}) {
    const Json* time = field(position, name);
    // Unlike index and text, a time may be missing and then stays empty.
    if (!time) continue;
    auto f = read_time(*time);
    if (!f) return std::unexpected(f.error());
    *slot = *f;
  }
  return out;
}

}  // namespace

std::expected<std::optional<std::vector<history::FileTranscriptionSegment>>, std::string>
read_file_transcription_segments(const Args& args) {
  auto raw = args.get_optional<Json>("file_transcription_segments");
  if (!raw) return std::unexpected(raw.error());
  // A file transcription always has a list, possibly empty.
  if (!*raw) return std::optional(std::vector<history::FileTranscriptionSegment>());
  const std::string key = camel_case_key("file_transcription_segments");
  if (!(*raw)->is_array())
    return std::unexpected(args.invalid(key, "invalid type: " + describe_json(**raw) + ", expected a sequence"));
  std::vector<history::FileTranscriptionSegment> out;
  for (const auto& item : **raw) {
    auto seg = read_segment(item);
    // One bad item refuses the whole list; no partial list is returned.
    if (!seg) return std::unexpected(args.invalid(key, seg.error()));
    out.push_back(std::move(*seg));
  }
  return std::optional(std::move(out));
}

}  // namespace vellacor::commands
