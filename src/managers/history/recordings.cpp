/*
 * Names, writes and copies the audio files of the recordings directory. save_wav_file turns float
 * samples into a 16-bit mono WAV file, and copy_recording_file copies an existing file up to a
 * size limit. Both get their target from create_unique, which may have to number the name, so
 * callers must keep the name returned. If a later step fails, both close and unlink the new file.
 * The low-level writers return 0 or an errno value, which these two turn into a HistoryError.
 * Neither creates the directory; ensure_recordings_dir does, and has to come first.
 */
#include "managers/history/recordings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace vellacor::history {

namespace fs = std::filesystem;

std::string dictation_file_name(std::int64_t unix_seconds) { return fmt::format("vellacor-{}.wav", unix_seconds); }

// Milliseconds keep apart segments saved within one second; two in the same millisecond are told
// apart by the number create_unique adds.
std::string meeting_segment_file_name(std::int64_t unix_millis) {
  return fmt::format("vellacor-meeting-{}.wav", unix_millis);
}

// The extension comes without its dot: 1700000000 and "mp3" give "vellacor-file-1700000000.mp3".
std::string transcribed_file_name(std::int64_t unix_seconds, std::string_view extension) {
  return fmt::format("vellacor-file-{}.{}", unix_seconds, extension);
}

namespace {

// The last normal component of a path: trailing separators and "." steps are
// not components; nothing when the path has no component or ends in "..".
std::optional<std::string> final_component(const std::string& path) {
  std::optional<std::string> last;
  std::size_t pos = 0;
  // The last round may start at the very end, after a trailing slash, and finds an empty part,
  // which is skipped: "/a/b.mp3/" gives "b.mp3". Then pos passes the size and the loop ends.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") last = std::move(part);
    pos = next + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// Owns one file descriptor and closes it when destroyed; -1 stands for none. Declaring the moves
// removes the copies, so two objects cannot close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left with -1, so its destructor has nothing to close.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a delayed write error).
  int close() {
    // The number is given up even if the close fails: Linux has released it by then, and a second
    // close could hit a file opened since. Call it only while a descriptor is held, as -1 reports
    // EBADF.
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_;
};

// Takes the error as a value, so a caller can close and unlink first without losing the cause.
HistoryError errno_error(ErrorSource source, int err) {
  return {source, std::error_code(err, std::system_category()).message()};
}

// Returns 0 once all bytes are written, otherwise the errno of the write that failed. A short
// write is carried on from where it stopped.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

struct CreatedFile {
  std::string name;
  Fd fd;
};

// Creates a new file exclusively under the wanted name or its first free numbered form.
HistoryResult<CreatedFile> create_unique(const fs::path& directory, std::string_view wanted, ErrorSource source) {
  constexpr unsigned kMaxAttempts = 10000;
  // Number 0 is the wanted name itself, then come -1, -2 and so on up to -9999; if all are taken
  // the result is EEXIST.
  for (unsigned n = 0; n < kMaxAttempts; ++n) {
    std::string name = numbered_file_name(wanted, n);
    // O_EXCL makes the check for a free name and the creation one step, so two saves at the same
    // moment cannot end up in one file.
    int fd = ::open((directory / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return CreatedFile{std::move(name), Fd(fd)};
    // Only a taken name is worth another try; a missing directory or a full disk would fail for
    // the next number as well.
    if (errno != EEXIST) return std::unexpected(errno_error(source, errno));
  }
  return std::unexpected(errno_error(source, EEXIST));
}

// Low byte first, as WAV demands, whatever the byte order of the machine: 0x1234 becomes 0x34,
// 0x12.
void put_u16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}
void put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr std::size_t kHeaderSize = 44;
// Has to be larger than the header, which write_wav puts at the start of this buffer.
constexpr std::size_t kWriteBuffer = 8192;

// The sizes are known before the first sample is written: a file cut short
// by a full disk is removed, never left with a header that lies.
std::array<char, kHeaderSize> wav_header(std::uint32_t data_size) {
  std::array<char, kHeaderSize> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out the first eight bytes, so it is the other 36 bytes of the header plus
  // the samples.
  put_u32(h.data() + 4, 36 + data_size);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);  // integer PCM
  put_u16(h.data() + 22, 1);  // mono
  put_u32(h.data() + 24, 16000);
  // Bytes per second: 16000 samples of two bytes. The two fields after it, bytes per frame and
  // bits per sample, follow from the same format, so they change together.
  put_u32(h.data() + 28, 32000);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_size);
  return h;
}

// The header, then the samples through one buffer.
int write_wav(int fd, std::span<const float> samples) {
  std::array<char, kWriteBuffer> buf;
  std::size_t used = 0;
  // Two bytes per sample. The cast to 32 bits loses nothing because save_wav_file refuses longer
  // recordings before it gets here.
  auto header = wav_header(static_cast<std::uint32_t>(samples.size() * 2));
  std::memcpy(buf.data(), header.data(), header.size());
  used = header.size();
  for (float s : samples) {
    // The first buffer holds the header and 4074 samples, later ones 4096; then it is written out
    // and filled anew.
    if (used + 2 > buf.size()) {
      if (int err = write_all(fd, buf.data(), used)) return err;
      used = 0;
    }
    // The cast keeps the bits, so a negative sample is stored in two's complement: -1 becomes
    // 0xFFFF.
    put_u16(buf.data() + used, static_cast<std::uint16_t>(sample_to_pcm16(s)));
    used += 2;
  }
  return write_all(fd, buf.data(), used);
}

}  // namespace

// Takes what follows the last dot of the file name: "talk.mp3" gives "mp3" and "a.tar.gz" gives
// "gz". Without a usable name or extension the answer is "audio".
std::string transcribed_file_extension(const fs::path& source) {
  auto name = final_component(source.native());
  if (!name) return "audio";
  auto dot = name->rfind('.');
  // A dot in first place marks a hidden file such as ".notes", not an extension.
  if (dot == std::string::npos || dot == 0) return "audio";
  std::string ext = name->substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return "audio";
  return ext;
}

// True for a name that stays one entry of its directory: "." and ".." name directories, a slash
// starts a further component, and a NUL would cut the name short in a system call.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The number goes before the last dot, so the extension stays: "a.wav" with 2 gives "a-2.wav". A
// name without a dot gets it at the end, and 0 leaves the name as it is.
std::string numbered_file_name(std::string_view wanted, unsigned n) {
  if (n == 0) return std::string(wanted);
  auto dot = wanted.rfind('.');
  if (dot == std::string_view::npos) return fmt::format("{}-{}", wanted, n);
  return fmt::format("{}-{}{}", wanted.substr(0, dot), n, wanted.substr(dot));
}

std::int16_t sample_to_pcm16(float sample) {
  // Full scale 1.0 becomes 32767 and -1.0 becomes -32767. The fraction is cut off, so 0.25 gives
  // 8191.
  const float scaled = sample * 32767.0f;
  std::int32_t v;
  // Casting NaN or a float beyond the 32-bit range to an integer is undefined in C++, so those are
  // settled before the cast. Smaller excesses are left to the clamp: 1.5 scales to 49150 and ends
  // at 32767.
  if (std::isnan(scaled))
    v = 0;
  else if (scaled >= 2147483648.0f)
    v = INT32_MAX;
  else if (scaled < -2147483648.0f)
    v = INT32_MIN;
  else
    v = static_cast<std::int32_t>(scaled);
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767));
}

// Returns the name the file really got. The longest recording accepted is 2147483629 samples,
// about 37 hours at this rate.
HistoryResult<std::string> save_wav_file(const fs::path& directory, std::string_view wanted_name,
                                         std::span<const float> samples) {
  // The RIFF sizes are 32-bit; a longer recording would get a corrupt header.
  if (samples.size() > (UINT32_MAX - 36) / 2)
    return std::unexpected(HistoryError{ErrorSource::wav, "Recording too long for a WAV file"});
  auto created = create_unique(directory, wanted_name, ErrorSource::wav);
  if (!created) return std::unexpected(created.error());
  const fs::path path = directory / created->name;
  auto fail = [&](int err) -> HistoryResult<std::string> {
    // Assigning an empty Fd closes the file before it is unlinked; err was passed in, so changes
    // to errno here do no harm.
    created->fd = Fd();
    ::unlink(path.c_str());
    return std::unexpected(errno_error(ErrorSource::wav, err));
  };
  if (int err = write_wav(created->fd.get(), samples)) return fail(err);
  // Closed here and not by the destructor, which drops the result: a write error that shows up
  // only now must still remove the file.
  if (int err = created->fd.close()) return fail(err);
  log::debug(kLogTarget, "Saved WAV file: {}", path.string());
  return std::move(created->name);
}

HistoryResult<> ensure_recordings_dir(const fs::path& recordings) {
  std::error_code ec;
  if (!fs::is_directory(recordings, ec)) {
    if (fs::create_directories(recordings, ec); ec)
      return std::unexpected(HistoryError{
          ErrorSource::file_system,
          fmt::format("The recordings folder {} cannot be created: {}", recordings.string(), ec.message())});
    log::debug(kLogTarget, "Created recordings directory: {}", recordings.string());
  }
  // Recordings are the user's voice: for the user alone, also in a directory
  // an earlier release made open to others.
  if (fs::permissions(recordings, fs::perms::owner_all, fs::perm_options::replace, ec); ec)
    log::warn(kLogTarget, "Could not make the recordings directory {} private: {}", recordings.string(), ec.message());
  // A failed change of permissions is only logged above, so recordings can still be saved in that
  // directory.
  return {};
}

HistoryResult<std::string> copy_recording_file(const fs::path& source, const fs::path& directory,
                                               std::string_view wanted_name, std::uint64_t max_bytes) {
  // Opening a pipe for reading waits for a writer unless it does not block.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) return std::unexpected(errno_error(ErrorSource::file_system, errno));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one copied even if
  // the path is replaced meanwhile.
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_error(ErrorSource::file_system, errno));
  // A directory can be opened for reading, so it has to be turned away here; EISDIR gives the
  // usual message for it.
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_error(ErrorSource::file_system, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(HistoryError{ErrorSource::file_system, "Not a regular file"});
  // A file of exactly max_bytes passes. Checking before create_unique spares making a target that
  // would be removed at once.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(errno_error(ErrorSource::file_system, EFBIG));

  auto created = create_unique(directory, wanted_name, ErrorSource::file_system);
  if (!created) return std::unexpected(created.error());
  const fs::path target = directory / created->name;
  auto fail = [&](int err) -> HistoryResult<std::string> {
    created->fd = Fd();
    ::unlink(target.c_str());
    return std::unexpected(errno_error(ErrorSource::file_system, err));
  };

  std::array<char, 65536> buf;
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    // The file may grow while it is copied.
    copied += static_cast<std::uint64_t>(n);
    // Checked before the block is written, so the copy never grows past max_bytes; the part
    // already written is removed by fail.
    if (copied > max_bytes) return fail(EFBIG);
    if (int err = write_all(created->fd.get(), buf.data(), static_cast<std::size_t>(n))) return fail(err);
  }
  // As in save_wav_file, an error reported only on close has to remove the copy.
  if (int err = created->fd.close()) return fail(err);
  return std::move(created->name);
}

}  // namespace vellacor::history
