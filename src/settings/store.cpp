#include "settings/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "settings/app_dirs.hpp"
#include "settings/defaults.hpp"
#include "settings/reader.hpp"

namespace vellacor::settings {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "vellacor_app_lib::settings";
constexpr std::string_view kSettingsKey = "settings";

// A free name beside `file` carrying the current UTC time.
fs::path backup_path(const fs::path& file) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = file.filename().string() + ".unreadable-" + stamp;
  std::error_code ec;
  fs::path candidate = file.parent_path() / base;
  for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n)
    candidate = file.parent_path() / fmt::format("{}-{}", base, n);
  return candidate;
}

std::string errno_text(int err) { return std::strerror(err); }

std::expected<std::string, std::string> read_file(const fs::path& file);

// A copy of `text` already set aside beside `file`, if any: a record that
// stays unreadable over several starts is kept once, not once per start.
std::optional<fs::path> kept_copy_of(const fs::path& file, const std::string& text) {
  const std::string prefix = file.filename().string() + ".unreadable-";
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->path().filename().string().starts_with(prefix) || !it->is_regular_file(entry_ec) ||
        it->file_size(entry_ec) != text.size() || entry_ec)
      continue;
    if (auto other = read_file(it->path()); other && *other == text) return it->path();
  }
  return std::nullopt;
}

// The record nests a few levels deep. A file nested far deeper is damage or
// mischief: the parser would take it, but writing the data back recurses once
// per level and overflows the stack.
constexpr std::size_t kMaxJsonDepth = 128;

bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::expected<std::string, std::string> read_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Where a write of `file` lands: a symbolic link (a chain of them) is
// followed to its final target, so that the user's link stays a link.
fs::path write_target(const fs::path& file) {
  constexpr int kMaxHops = 40;  // as the kernel allows
  fs::path target = file;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec)) || ec) break;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

// Temporary file, flush to disk, rename over the target, sync the directory:
// a crash leaves either the old file or the new one, never a torn one.
std::expected<void, std::string> write_atomically(const fs::path& link, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  const fs::path file = write_target(link);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message()));
  const fs::path tmp = file.parent_path() /
                       fmt::format(".{}.tmp.{}.{}", file.filename().string(), ::getpid(), counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", tmp.string(), errno_text(errno)));
  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{}: {}", what, errno_text(err)));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write failed");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync failed");
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close failed");
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail("rename failed");
  if (int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

// --- provider merge ---------------------------------------------------------------

bool ensure_post_process_defaults(AppSettings& s) {
  bool changed = false;
  for (const auto& builtin : default_post_process_providers()) {
    auto it = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                           [&](const PostProcessProvider& p) { return p.id == builtin.id; });
    if (it == s.post_process_providers.end()) {
      s.post_process_providers.push_back(builtin);
      changed = true;
    } else if (it->supports_structured_output != builtin.supports_structured_output && !builtin.allow_base_url_edit) {
      // A provider whose server the user names keeps the flag the user set:
      // only the built-in vendors' capabilities are known here.
      log::debug(kTarget, "Updating supports_structured_output for provider '{}' from {} to {}", builtin.id,
                 it->supports_structured_output, builtin.supports_structured_output);
      it->supports_structured_output = builtin.supports_structured_output;
      changed = true;
    }
    if (!s.post_process_api_keys.contains(builtin.id)) {
      s.post_process_api_keys.emplace(builtin.id, "");
      changed = true;
    }
    const std::string model = default_post_process_model(builtin.id);
    if (auto m = s.post_process_models.find(builtin.id); m == s.post_process_models.end()) {
      s.post_process_models.emplace(builtin.id, model);
      changed = true;
    } else if (m->second.empty() && !model.empty()) {
      m->second = model;
      changed = true;
    }
  }
  return changed;
}

// --- the store --------------------------------------------------------------------

struct SettingsStore::Impl {
  // Lock order: mutex, then saver_mutex or io_mutex (never both of those).
  fs::path file;
  Options options;

  std::recursive_mutex mutex;  // the one settings mutex: data, vault, generation
  json data = json::object();  // the whole store file
  std::uint64_t generation = 0;  // bumped by every change of `data`
  // The record of `data` as read() makes it, for the generation noted: a
  // reader of an unchanged store neither parses it again nor copies it.
  std::shared_ptr<const AppSettings> record;
  std::optional<std::uint64_t> record_generation;
  std::string save_blocked;      // why this run must not save (an unreadable file that could not be set aside)

  // API keys in effect, and where they rest.
  bool vault_loaded = false;
  bool vault_persistent = false;
  std::map<std::string, std::string> keys;         // non-empty keys by provider id
  std::set<std::string> memory_only;               // keys held by this process only
  std::map<std::string, std::string> clear_in_file;  // clear keys of the file that could not be moved

  std::mutex io_mutex;  // one save at a time, in generation order
  std::uint64_t saved_generation = 0;

  std::mutex saver_mutex;
  std::condition_variable saver_cv;
  bool pending = false;
  bool stopping = false;
  std::chrono::steady_clock::time_point deadline;
  std::thread saver;

  enum class KeyChange { unchanged, persisted, memory_only };
  enum class Mode { plain, registration };

  void load();
  void load_vault();
  KeyChange set_key(const std::string& id, const std::string& key);
  std::string key_of(const std::string& id) const;
  json store_form(const AppSettings& s) const;
  void put(const AppSettings& s, WriteReport* report);
  AppSettings read(Mode mode);
  std::shared_ptr<const AppSettings> current();
  void mark_dirty();
  void save_now();
  void saver_loop();
};

void SettingsStore::Impl::load() {
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    save_blocked = ec.message();
  } else if (!fs::exists(status)) {
    return;
  } else if (!fs::is_regular_file(status)) {
    save_blocked = "not a regular file";
  }
  std::string text;
  if (save_blocked.empty()) {
    if (auto r = read_file(file)) text = std::move(*r);
    else save_blocked = r.error();
  }
  if (!save_blocked.empty()) {
    log::error(kTarget, "Cannot read the settings store {} ({}); changes of this run will not be saved",
               file.string(), save_blocked);
    return;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;  // an empty file holds nothing

  const bool too_deep = nested_deeper_than(text, kMaxJsonDepth);
  json parsed = too_deep ? json(json::value_t::discarded) : json::parse(text, nullptr, false);
  const std::string_view damage = too_deep ? "nested too deeply" : "not valid JSON";
  if (parsed.is_discarded() || !parsed.is_object()) {
    // The parser's message may quote the file's content, which can hold a key.
    // A linked file stays a link: its content is copied aside (once) and the
    // next save writes through the link, as it does for a readable one.
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(file, link_ec))) {
      if (auto kept = kept_copy_of(file, text)) {
        log::warn(kTarget, "Settings store {} is {}; a copy is kept at {}", file.string(), damage, kept->string());
        return;
      }
      auto backup = backup_path(file);
      if (auto copied = write_atomically(backup, text); !copied) {
        save_blocked = fmt::format("{} and could not be copied aside: {}", damage, copied.error());
        log::error(kTarget, "Settings store {} is {}; changes of this run will not be saved", file.string(),
                   save_blocked);
        return;
      }
      log::warn(kTarget, "Settings store {} is {}; copied what it links to to {} and starting from the defaults",
                file.string(), damage, backup.string());
      return;
    }
    auto backup = backup_path(file);
    if (::rename(file.c_str(), backup.c_str()) != 0) {
      save_blocked = fmt::format("{} and could not be moved aside: {}", damage, errno_text(errno));
      log::error(kTarget, "Settings store {} is {}; changes of this run will not be saved", file.string(),
                 save_blocked);
      return;
    }
    log::warn(kTarget, "Settings store {} is {}; moved it to {} and starting from the defaults", file.string(),
              damage, backup.string());
    return;
  }
  data = std::move(parsed);
  if (auto it = data.find(kSettingsKey); it != data.end()) {
    if (auto rec = app_settings_from_value(*it); !rec) {
      // The next write replaces the record; keep what the user had.
      if (auto kept = kept_copy_of(file, text)) {
        log::warn(kTarget, "Stored settings in {} cannot be read ({}); a copy is kept at {}", file.string(),
                  rec.error(), kept->string());
        return;
      }
      auto backup = backup_path(file);
      fs::copy_file(file, backup, ec);
      if (ec) {
        save_blocked = fmt::format("its settings cannot be read and no copy could be made: {}", ec.message());
        log::error(kTarget, "Settings store {}: {}; changes of this run will not be saved", file.string(),
                   save_blocked);
      } else {
        log::warn(kTarget, "Stored settings in {} cannot be read ({}); kept a copy at {}", file.string(),
                  rec.error(), backup.string());
      }
    }
  }
}

void SettingsStore::Impl::load_vault() {
  if (vault_loaded) return;
  vault_loaded = true;
  if (!options.credentials) {
    log::warn(kTarget, "No credential store is set up; API keys are kept in memory for this run only");
    return;
  }
  auto all = options.credentials->load_all();
  if (!all) {
    log::warn(kTarget, "The system keyring is not available ({}); API keys are kept in memory for this run only",
              all.error());
    return;
  }
  vault_persistent = true;
  for (auto& [id, key] : *all)
    if (!key.empty()) keys[id] = std::move(key);
}

SettingsStore::Impl::KeyChange SettingsStore::Impl::set_key(const std::string& id, const std::string& key) {
  if (key_of(id) == key) return KeyChange::unchanged;
  clear_in_file.erase(id);
  bool persisted = false;
  if (vault_persistent) {
    auto r = key.empty() ? options.credentials->remove(id) : options.credentials->store(id, key);
    if (r) {
      persisted = true;
    } else {
      log::warn(kTarget, "Could not {} the API key of provider '{}' in the system keyring ({}); {}",
                key.empty() ? "remove" : "save", id, r.error(),
                key.empty() ? "it may come back at the next start" : "it is kept in memory for this run only");
    }
  }
  if (key.empty()) {
    keys.erase(id);
    memory_only.erase(id);
    // Without a keyring there is nothing stored to remove.
    return persisted || !vault_persistent ? KeyChange::persisted : KeyChange::memory_only;
  }
  keys[id] = key;
  if (persisted) {
    memory_only.erase(id);
    return KeyChange::persisted;
  }
  memory_only.insert(id);
  return KeyChange::memory_only;
}

std::string SettingsStore::Impl::key_of(const std::string& id) const {
  auto it = keys.find(id);
  return it == keys.end() ? std::string() : it->second;
}

json SettingsStore::Impl::store_form(const AppSettings& s) const {
  json value = app_settings_to_value(s);
  // A clear key the file already held stays there until a keyring can take it.
  auto& stored_keys = value["post_process_api_keys"];
  for (const auto& [id, clear] : clear_in_file)
    if (stored_keys.contains(id) && key_of(id) == clear) stored_keys[id] = clear;
  return value;
}

void SettingsStore::Impl::put(const AppSettings& s, WriteReport* report) {
  // A record that would not read back (a number beyond its type's range) is
  // not stored: every later read would fall back to the defaults.
  if (auto back = app_settings_from_value(app_settings_to_value(s)); !back) {
    log::error(kTarget, "Refused to store a settings record that cannot be read back: {}", back.error());
    if (report) report->not_saved = "a value cannot be stored (" + back.error() + ")";
    return;
  }
  for (const auto& [id, key] : s.post_process_api_keys)
    if (set_key(id, key) == KeyChange::memory_only && report) report->api_keys_persisted = false;
  data[kSettingsKey] = store_form(s);
  ++generation;
  if (report) {
    report->written = true;
    report->not_saved = save_blocked;
  }
  mark_dirty();
}

AppSettings SettingsStore::Impl::read(Mode mode) {
  load_vault();
  AppSettings rec;
  bool write_back = false;
  bool readable = false;
  auto it = data.find(kSettingsKey);
  const bool absent = it == data.end();
  if (absent) {
    rec = default_app_settings();
    write_back = true;
  } else if (auto parsed = app_settings_from_value(*it); !parsed) {
    if (mode == Mode::registration) log::warn(kTarget, "Failed to parse settings: {}", parsed.error());
    rec = default_app_settings();
  } else {
    rec = std::move(*parsed);
    readable = true;
    if (mode == Mode::registration) log::debug(kTarget, "Found existing settings: {}", debug_text(rec));
    // Keys the file still holds in clear move to the keyring when it takes them.
    for (const auto& [id, key] : rec.post_process_api_keys) {
      if (key.empty()) continue;
      if (set_key(id, key) == KeyChange::persisted)
        log::info(kTarget, "Moved the API key of provider '{}' from the settings file to the system keyring", id);
      if (memory_only.contains(id))
        clear_in_file[id] = key;
      else
        write_back = true;
    }
    if (mode == Mode::registration) {
      bool added = false;
      for (const auto& [id, binding] : default_bindings()) {
        if (rec.bindings.contains(id)) continue;
        log::debug(kTarget, "Adding missing binding: {}", id);
        rec.bindings.emplace(id, binding);
        added = true;
      }
      if (added) {
        log::debug(kTarget, "Settings updated with new bindings");
        write_back = true;
      }
    }
  }
  if (ensure_post_process_defaults(rec)) write_back = true;
  for (auto& [id, key] : rec.post_process_api_keys) key = key_of(id);
  // An unreadable record stays as it is until a caller writes a record.
  if (write_back && (readable || absent)) put(rec, nullptr);
  return rec;
}

std::shared_ptr<const AppSettings> SettingsStore::Impl::current() {
  if (record && record_generation == generation) return record;
  // read() may write the record back, which changes the generation: the
  // one noted is the generation after it.
  auto fresh = std::make_shared<const AppSettings>(read(Mode::plain));
  record = std::move(fresh);
  record_generation = generation;
  return record;
}

void SettingsStore::Impl::mark_dirty() {
  std::lock_guard lock(saver_mutex);
  if (!saver.joinable()) {
    // Without its thread (the per-user task limit) the change waits for the
    // next one that can start it, or for the save at exit.
    if (auto started = core::start_thread("saving the settings", [this] { saver_loop(); }))
      saver = std::move(*started);
  }
  if (pending) return;
  pending = true;
  deadline = std::chrono::steady_clock::now() + options.save_delay;
  saver_cv.notify_all();
}

void SettingsStore::Impl::save_now() {
  // Snapshot first, then write under io_mutex: a caller may hold `mutex`
  // here (an exit inside update), so io_mutex is never taken before it.
  std::string text;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mutex);
    if (!save_blocked.empty()) return;
    text = data.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    gen = generation;
  }
  std::lock_guard io(io_mutex);
  if (gen <= saved_generation) return;  // this or a newer state is on disk already
  if (auto r = write_atomically(file, text); !r) {
    log::error(kTarget, "Failed to save settings to {}: {}", file.string(), r.error());
    return;
  }
  saved_generation = gen;
}

void SettingsStore::Impl::saver_loop() {
  std::unique_lock lock(saver_mutex);
  while (!stopping) {
    if (!pending) {
      saver_cv.wait(lock, [&] { return pending || stopping; });
      continue;
    }
    if (saver_cv.wait_until(lock, deadline, [&] { return stopping || !pending; })) continue;
    pending = false;
    lock.unlock();
    save_now();
    {
      // The shared record of the change is built here, so that the next
      // reader on a hurried path (a key press) does not parse the record.
      std::lock_guard settings_lock(mutex);
      (void)current();
    }
    lock.lock();
  }
}

SettingsStore::SettingsStore(fs::path dir, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->file = dir / kSettingsStoreFileName;
  impl_->options = std::move(options);
  if (dir.empty()) {
    impl_->save_blocked = "no application data directory";
    log::error(kTarget, "No application data directory; settings changes of this run will not be saved");
    return;
  }
  impl_->load();
}

SettingsStore::~SettingsStore() {
  {
    std::lock_guard lock(impl_->saver_mutex);
    impl_->stopping = true;
  }
  impl_->saver_cv.notify_all();
  if (impl_->saver.joinable()) impl_->saver.join();
  impl_->save_now();
}

std::shared_ptr<SettingsStore> SettingsStore::open_default() {
  auto dir = resolve_app_data_dir();
  if (!dir) log::error(kTarget, "Failed to get app data directory: {}", dir.error());
  return std::make_shared<SettingsStore>(dir.value_or(fs::path()),
                                         Options{.credentials = make_secret_service_credential_store(
                                                     std::string(kAppIdentifier))});
}

const fs::path& SettingsStore::file() const { return impl_->file; }

AppSettings SettingsStore::get() { return *current(); }

std::shared_ptr<const AppSettings> SettingsStore::current() {
  std::lock_guard lock(impl_->mutex);
  return impl_->current();
}

WriteReport SettingsStore::write(AppSettings settings) {
  std::lock_guard lock(impl_->mutex);
  impl_->load_vault();
  WriteReport report;
  impl_->put(settings, &report);
  return report;
}

WriteReport SettingsStore::update(const std::function<bool(AppSettings&)>& fn) {
  std::lock_guard lock(impl_->mutex);
  AppSettings s = *impl_->current();
  WriteReport report;
  if (fn(s)) impl_->put(s, &report);
  return report;
}

AppSettings SettingsStore::load_or_create() {
  std::lock_guard lock(impl_->mutex);
  return impl_->read(Impl::Mode::registration);
}

void SettingsStore::flush() {
  {
    std::lock_guard lock(impl_->saver_mutex);
    impl_->pending = false;
  }
  impl_->save_now();
}

std::optional<std::string> write_failure(const WriteReport& report) {
  if (report.not_saved.empty()) return std::nullopt;
  return "The settings could not be saved: " + report.not_saved;
}

// --- the process-wide store ---------------------------------------------------

namespace {
struct Global {
  std::mutex mutex;
  std::shared_ptr<SettingsStore> store;
};
Global& global() {
  static auto* g = new Global();  // outlives static destructors and exit handlers
  return *g;
}
void flush_at_exit() { flush_settings(); }
void arrange_exit_flush() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(flush_at_exit); });
}
}  // namespace

std::shared_ptr<SettingsStore> settings_store() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (!g.store) {
    g.store = SettingsStore::open_default();
    arrange_exit_flush();
  }
  return g.store;
}

std::shared_ptr<SettingsStore> install_settings_store(std::shared_ptr<SettingsStore> store) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  arrange_exit_flush();
  std::swap(g.store, store);
  return store;
}

AppSettings get_settings() { return settings_store()->get(); }
std::shared_ptr<const AppSettings> current_settings() { return settings_store()->current(); }
WriteReport write_settings(AppSettings settings) { return settings_store()->write(std::move(settings)); }
AppSettings load_or_create_app_settings() { return settings_store()->load_or_create(); }

void flush_settings() {
  std::shared_ptr<SettingsStore> store;
  {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    store = g.store;
  }
  if (store) store->flush();
}

}  // namespace vellacor::settings
