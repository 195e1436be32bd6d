/*
 * Finds a newer release in a JSON manifest and puts its package in place of the installed
 * AppImage. A check fetches the manifest, and read_manifest turns it into an UpdateInfo or into no
 * update. An install takes such an UpdateInfo, streams the package into a temporary file, verifies
 * the signature over that file, matches the signed comment with the offered name and version, and
 * renames the file last. Failures come back as texts in std::expected. The Updater keeps no result
 * between calls, so the caller carries the UpdateInfo from check to install.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app_context/app_context.hpp"
#include <fmt/format.h>

#include "core/log.hpp"
#include "updater/minisign.hpp"
#include "utils/network/http_client.hpp"
#include "utils/network/network_errors.hpp"

namespace vellacor::updater {

namespace {

constexpr std::string_view kTarget = "vellacor_app_lib::updater";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<app_context::Version, std::string> read_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return app_context::parse_version(text);
}

// A missing key and a value of another type both read as empty, so a manifest with "notes": 5
// still gives an update, just without notes.
std::string text_field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string current_platform() {
  struct utsname u {};
  std::string machine = uname(&u) == 0 ? u.machine : "unknown";
  return "linux-" + machine;
}

bool is_allowed_update_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  auto scheme = lower(url.substr(0, sep));
  if (scheme == "https") return url.size() > sep + 3;
  if (scheme != "http") return false;
  auto rest = url.substr(sep + 3);
  // For "localhost:8080/m.json" the authority is "localhost:8080" and the host "localhost". The
  // last line compares whole strings, so "localhost.example" is refused.
  auto end = rest.find_first_of("/?#");
  auto authority = lower(rest.substr(0, end));
  // Text before an @ is user data, not the host: "localhost:1@other" would be cut at the colon to
  // "localhost", though the request would go to "other".
  if (authority.find('@') != std::string::npos) return false;
  auto host = authority;
  if (host.starts_with('[')) {
    // The colons inside an IPv6 address mark no port, so the cut is at the bracket: "[::1]:8080"
    // gives "[::1]". Without a closing bracket find returns npos, npos + 1 is 0, and the empty
    // host is refused.
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::expected<std::optional<UpdateInfo>, std::string> read_manifest(std::string_view text,
                                                                     std::string_view current_version,
                                                                     std::string_view platform) {
  auto manifest = nlohmann::json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object())
    return std::unexpected(std::string("The update manifest is not a JSON object"));
  auto offered_text = text_field(manifest, "version");
  auto offered = read_version(offered_text);
  if (!offered) return std::unexpected("The update manifest's version is not valid: " + offered.error());
  auto current = read_version(current_version);
  if (!current) return std::unexpected("The running version is not valid: " + current.error());
  // Compared before the platforms are looked at, so a manifest with the same or an older version
  // means no update, not an error, even when it lists no package for this platform.
  if (app_context::compare_versions(*offered, *current) != std::strong_ordering::greater) return std::nullopt;

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return std::unexpected(std::string("The update manifest lists no platforms"));
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(fmt::format("The update manifest offers no package for {}", platform));
  UpdateInfo info;
  info.current_version = std::string(current_version);
  info.version = offered_text;
  info.date = text_field(manifest, "pub_date");
  info.body = text_field(manifest, "notes");
  info.url = text_field(*entry, "url");
  info.signature = text_field(*entry, "signature");
  if (!is_allowed_update_url(info.url))
    return std::unexpected(std::string("The update package's address is not an https URL"));
  if (info.signature.empty()) return std::unexpected(std::string("The update package has no signature"));
  return info;
}

namespace {

// The last path segment of a URL, percent-decoded.
std::string url_file_name(std::string_view url) {
  // Query and fragment go first, since they may hold slashes: a path ending in
  // "Vellacor%5F0.2.0.AppImage?k=a/b" gives "Vellacor_0.2.0.AppImage".
  if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    url.remove_prefix(sep + 3);
    auto slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  auto name = url.substr(url.rfind('/') + 1);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // Decoded after the split, so %2F becomes a slash within the name and starts no new segment. A
    // % without two hex digits behind it is kept as it stands.
    if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) && hex(name[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::string_view without_v(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return v;
}

// "0.2.0" in "Vellacor_0.2.0_amd64.AppImage", not in "10.2.0" or "0.2.0.1".
bool names_version(std::string_view file, std::string_view version) {
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (auto at = file.find(version); at != std::string_view::npos; at = file.find(version, at + 1)) {
    std::size_t before = at;
    // A v before the number belongs to it, so the character tested is the one in front of the v:
    // "_v0.2.0" passes on its underscore.
    if (before > 0 && (file[before - 1] == 'v' || file[before - 1] == 'V')) --before;
    if (before > 0 && alnum(file[before - 1])) continue;
    const auto after = at + version.size();
    if (after < file.size() && alnum(file[after])) continue;
    if (after + 1 < file.size() && file[after] == '.' && std::isdigit(static_cast<unsigned char>(file[after + 1])))
      continue;
    return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> check_trusted_comment(std::string_view comment, const UpdateInfo& update) {
  std::optional<std::string_view> file, version;
  for (std::size_t i = 0; i < comment.size();) {
    auto end = comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = comment.size();
    auto field = comment.substr(i, end - i);
    if (field.starts_with("file:")) file = field.substr(5);
    if (field.starts_with("version:")) version = field.substr(8);
    i = end + 1;
  }
  const std::string offered_file = url_file_name(update.url);
  const auto offered_version = without_v(update.version);
  if (!file || *file != offered_file)
    return std::unexpected(fmt::format("The update's signature is for another file than the {} offered", offered_file));
  // A version field decides alone when present, and the file name is then not searched.
  // "version:v0.2.0" matches an offered "0.2.0", as both sides lose a leading v. file is set here,
  // since the test above returns otherwise.
  const bool named = version ? without_v(*version) == offered_version : names_version(*file, offered_version);
  if (!named)
    return std::unexpected(
        fmt::format("The update's signature is for another version than the {} offered", update.version));
  return {};
}

std::optional<std::filesystem::path> installed_package_from_environment() {
  const char* appimage = std::getenv("APPIMAGE");
  if (!appimage || !*appimage) return std::nullopt;
  std::filesystem::path p(appimage);
  std::error_code ec;
  if (!p.is_absolute() || !std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

std::expected<std::optional<UpdateInfo>, std::string> Updater::check() const {
  if (!is_allowed_update_url(config_.endpoint))
    return std::unexpected(std::string("The update address is not an https URL"));
  auto client = network::HttpClient::create({{"Accept", "application/json"}});
  if (!client) return std::unexpected(client.error());
  network::RequestOptions options;
  options.total_timeout = config_.manifest_timeout;
  // Connecting may use at most 10 s of the total: 30 s gives 10 s, a configured 5 s gives 5 s.
  options.connect_timeout = std::min(config_.manifest_timeout, std::chrono::milliseconds(10'000));
  options.max_body = kMaxManifestBytes;
  auto response = client->get(config_.endpoint, options);
  if (!response && response.error().too_large)
    return std::unexpected(fmt::format("The update manifest is larger than {} KiB", kMaxManifestBytes / 1024));
  if (!response) return std::unexpected(network::describe_request_error("checking for updates", response.error()));
  if (response->status == 204) return std::nullopt;
  if (response->status != 200)
    return std::unexpected(network::describe_http_status_error("checking for updates", response->status));
  return read_manifest(response->body, config_.current_version, config_.platform);
}

namespace {

// A temporary file beside the target, removed unless it was renamed.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& target) {
    // The file has to be on the target's file system, because rename cannot move a file to another
    // one.
    auto pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    path_ = pattern;
    // mkstemp writes the chosen name into path_ over the six X and creates the file. On failure
    // path_ is emptied, so the destructor has nothing to unlink.
    fd_ = mkstemp(path_.data());
    if (fd_ < 0) path_.clear();
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool write_all(std::string_view bytes) {
    // write may take fewer bytes than it was given, so the rest is passed again; an interrupting
    // signal is no failure.
    while (!bytes.empty()) {
      auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

std::expected<void, std::string> Updater::download_and_install(const UpdateInfo& update,
                                                               const std::optional<std::filesystem::path>& target,
                                                               const ProgressFn& progress,
                                                               const std::atomic<bool>* stop) const {
  if (!target)
    return std::unexpected(std::string(
        "This copy of Vellacor was not started from an AppImage, so it cannot replace itself: install the new version "
        "the way this one was installed"));
  // Key and signature are read before a byte is downloaded: a bad key or
  // signature can never be made good by the package.
  auto key = parse_public_key(config_.public_key);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(update.signature);
  if (!signature) return std::unexpected(signature.error());
  // Asked again though read_manifest did so, since this method accepts an UpdateInfo from any
  // caller.
  if (!is_allowed_update_url(update.url))
    return std::unexpected(std::string("The update package's address is not an https URL"));

  // Made before connecting, so a directory that cannot be written to fails without a download.
  // From here on, leaving the function removes the file unless keep() was called.
  TempFile temp(*target);
  if (!temp.ok())
    return std::unexpected(fmt::format("Could not write beside {}: {}", target->string(), std::strerror(errno)));
  auto client = network::HttpClient::create({});
  if (!client) return std::unexpected(client.error());
  network::StreamOptions options;
  options.follow_redirects = true;
  // A redirect leads to https only: the package never travels in clear,
  // whatever host it is sent on to.
  options.https_redirects_only = true;
  options.stop = stop;
  // A server that goes silent must not keep the install (and with it every
  // later one) waiting until the program ends.
  options.stall_timeout = config_.download_stall_timeout;
  std::uint16_t status = 0;
  bool write_failed = false;
  network::StreamHandler handler;
  handler.on_head = [&](const network::StreamHead& head) {
    status = head.status;
    // The body of any other answer must not land in the file as a package. The status is kept for
    // the message after the stream.
    if (status != 200) return false;
    if (progress) progress({DownloadEvent::Kind::started, head.content_length, 0});
    return true;
  };
  handler.on_piece = [&](std::string_view piece) {
    if (!temp.write_all(piece)) {
      write_failed = true;
      return false;
    }
    if (progress) progress({DownloadEvent::Kind::progress, std::nullopt, piece.size()});
    return true;
  };
  auto end = client->get_stream(update.url, {}, options, handler);
  if (!end && end.error().cancelled) return std::unexpected(std::string("The update download was cancelled"));
  // A timeout before a 200 head is no stalled download and gets the general text below. Seconds
  // are rounded up: 1500 ms gives 2499 / 1000 = 2, and 30000 ms gives 30.
  if (!end && end.error().timed_out && status == 200)
    return std::unexpected(fmt::format("The update download stalled: nothing arrived for {} s",
                                       (config_.download_stall_timeout.count() + 999) / 1000));
  if (!end) return std::unexpected(network::describe_request_error("downloading the update", end.error()));
  // Comes before the write test, so that an answer refused in on_head is reported by its status
  // and not as a failed write.
  if (status != 200) return std::unexpected(network::describe_http_status_error("downloading the update", status));
  if (write_failed || *end != network::StreamEnd::complete)
    return std::unexpected(fmt::format("The update could not be written: {}", std::strerror(errno)));
  // The bytes must be on disk before the rename, or a crash soon after could leave the target's
  // name on an incomplete file.
  if (::fsync(temp.fd()) != 0)
    return std::unexpected(fmt::format("The update could not be written: {}", std::strerror(errno)));
  // Says that the download is over, not that the update is installed: the steps below can still
  // fail.
  if (progress) progress({DownloadEvent::Kind::finished, std::nullopt, 0});

  auto verified = verify_file(*key, *signature, temp.path());
  if (!verified) {
    log::warn(kTarget, "The downloaded update {} did not verify: {}", update.version, verified.error());
    return std::unexpected("The update's signature did not verify: " + verified.error());
  }
  // Uses the comment verify_file returned, because text from an unverified signature would prove
  // nothing about the package.
  if (auto named = check_trusted_comment(*verified, update); !named) {
    log::warn(kTarget, "The downloaded update {} is signed as another package (trusted comment: {})", update.version,
              *verified);
    return std::unexpected(named.error());
  }
  log::info(kTarget, "Update {} verified (trusted comment: {})", update.version, *verified);
  // mkstemp creates the file with mode 0600, so it gets its execute bits before it takes the
  // target's name. A failed fchmod skips the rename and leaves the old package as it was.
  if (::fchmod(temp.fd(), 0755) != 0 || std::rename(temp.path().c_str(), target->c_str()) != 0)
    return std::unexpected(fmt::format("The update could not be put in place: {}", std::strerror(errno)));
  // The temporary name is gone after the rename, so the destructor must not unlink it.
  temp.keep();
  log::info(kTarget, "Update {} installed at {}", update.version, target->string());
  return {};
}

// The package's URL and signature are not passed on; the install command works from the stored
// UpdateInfo instead.
nlohmann::json update_to_json(const UpdateInfo& update, bool installable) {
  return {{"currentVersion", update.current_version}, {"version", update.version}, {"date", update.date},
          {"body", update.body}, {"installable", installable}};
}

}  // namespace vellacor::updater
