#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace halvora {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(int err, std::string_view verb, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), fmt::format("cannot {} '{}'", verb, path.string()));
}

// Owns a file descriptor so every early exit closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The real file behind a link, so that replacing it keeps the trader's link in place.
fs::path resolve_target(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    auto target = fs::weakly_canonical(path, ec);
    if (!ec) return target;
  }
  return path;
}

std::string temp_prefix_for(const fs::path& target) { return fmt::format(".{}.tmp.", target.filename().string()); }

fs::path temp_name_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() / fmt::format("{}{}.{}", temp_prefix_for(target), ::getpid(), counter++);
}

// A writer killed midway leaves its temporary file behind. The next write of the same file removes
// those whose writing process is gone, so they never pile up beside the trader's files; one whose
// writer still runs (another copy of the program) is left alone. Best effort: nothing here can fail
// the write.
void remove_abandoned_temps(const fs::path& target) {
  const std::string prefix = temp_prefix_for(target);
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    const auto dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 9) continue;
    if (rest.find_first_not_of("0123456789") != dot) continue;
    const long pid = std::stol(rest.substr(0, dot));
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace

std::string read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, "read", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, "read", path);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, "read", path);
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void expect_writable(const fs::path& path) {
  // access() asks with the real user's rights, the ones a trader's chmod is about.
  if (::access(path.c_str(), W_OK) == 0) return;
  const int err = errno;
  if (err == ENOENT) return;  // nothing there yet: the folder's permission alone decides
  fail(err, "write", path);
}

void write_file_atomic(const fs::path& path, std::string_view content, std::optional<fs::perms> perms) {
  const fs::path target = resolve_target(path);
  expect_writable(target);
  std::optional<mode_t> mode;
  if (perms) {
    mode = static_cast<mode_t>(*perms & fs::perms::mask);
  } else {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }

  remove_abandoned_temps(target);
  const fs::path tmp = temp_name_for(target);
  // A new file without given permissions takes 0666 less the umask, as any new file would.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? (*mode & 0777) : 0666));
  if (fd.get() < 0) fail(errno, "write", path);

  auto abandon = [&](int err) {
    fd.close();
    ::unlink(tmp.c_str());
    fail(err, "write", path);
  };
  // The umask may have narrowed the mode at creation; set exactly the one wanted.
  if (mode && ::fchmod(fd.get(), *mode) != 0) abandon(errno);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    auto n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) abandon(errno);
  if (fd.close() != 0) abandon(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(err, "write", path);
  }
  // Make the rename itself durable; a failure here no longer risks the content, so it is not reported.
  auto dir = target.parent_path();
  Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
}

}  // namespace halvora
