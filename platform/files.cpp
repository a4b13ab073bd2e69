/*
 * Wraps POSIX file calls: appending, directory creation, whole-file reads, atomic replacement,
 * file stamps and path helpers. The writing calls throw platform::Error naming the step, the path
 * and strerror; because Fail reads errno, each path that closes or unlinks first saves errno and
 * restores it. Reads and stamps report failure as nullopt instead.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/errors.h"

namespace platform {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw Error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

void AppendToFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) Fail("Cannot open file", path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      close(fd);
      errno = saved;
      Fail("Cannot write file", path);
    }
    done += static_cast<size_t>(n);
  }
  // A failing close may report a delayed write error, so it counts as a write failure.
  if (close(fd) != 0) Fail("Cannot write file", path);
}

void ForceDirectories(const std::string& path) {
  if (path.empty()) return;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each pass cuts at the next slash, creating every prefix in turn: "/a/b" gives "/a", then
    // "/a/b" once find returns npos.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST is accepted even for a non-directory; the stat below checks the final path.
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      Fail("Cannot create directory", partial);
  }
  struct stat st = {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    Fail("Cannot create directory", path);
  }
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file gives an empty string; bad() catches a read error partway through.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// Times are folded into nanoseconds: 5 s and 7 ns give 5000000007.
FileStamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * kNsPerSecond + st.st_ctim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> StampOfFile(const std::string& path) {
  struct stat st = {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampOf(st);
}

std::optional<FileStamp> StampOfOpenFile(int fd) {
  struct stat st = {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return StampOf(st);
}

void WriteWholeFile(const std::string& path, std::string_view bytes, NewFileAccess access) {
  constexpr mode_t kOwnerOnlyMode = 0600;
  constexpr mode_t kUmaskedMode = 0666;
  // Only permission bits, setuid, setgid and sticky included, are copied from the replaced file.
  constexpr mode_t kPermissionBits = 07777;
  // The pid suffix keeps two processes apart; the temp sits beside the target, so rename stays
  // within one file system.
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  struct stat old = {};
  const bool replacing = stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const bool owner_only = access == NewFileAccess::kOwnerOnly;
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      owner_only ? kOwnerOnlyMode : kUmaskedMode);
  if (fd < 0) Fail("Cannot create file", temp);
  // From here each failure closes and removes the temp, keeping errno of the failed call.
  const auto fail = [&](const char* what) {
    const int saved = errno;
    close(fd);
    unlink(temp.c_str());
    errno = saved;
    Fail(what, temp);
  };
  // The mode is set before any byte is in: a file of secrets is never
  // readable by others, not even for a moment (a temp left from a crash may
  // have another mode).
  if ((replacing || owner_only) &&
      fchmod(fd, replacing ? old.st_mode & kPermissionBits : kOwnerOnlyMode) != 0)
    fail("Cannot set the mode of file");
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes also fails, so the loop cannot spin.
    if (n <= 0) fail("Cannot write file");
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    const int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    Fail("Cannot write file", temp);
  }
  // rename swaps the file in one step, so readers see the old or the new content, never a partial
  // one; on failure path is left as it was.
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    Fail("Cannot replace file", path);
  }
}

void RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) Fail("Cannot remove file", path);
}

bool FileExists(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsCharacterDevice(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool IsBareFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The three-byte view keeps the NUL, which a C string literal would end at.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A file in the root keeps "/" as its directory rather than an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace platform
