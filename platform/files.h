#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Appends bytes to a file with one write, creating it when missing, so that
// concurrent writers of whole lines never interleave inside a line.
// Throws platform::Error on failure.
void AppendToFile(const std::string& path, std::string_view bytes);

// Creates a directory and every missing level above it. Throws on failure.
void ForceDirectories(const std::string& path);

// Whole file as bytes, or nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// What tells one state of a file from another: the same file, unchanged,
// keeps its stamp; a file replaced (a new inode) or written gets another. The
// change time tells apart two files that held one inode in turn with the same
// size and modification time (a time copied from elsewhere): no one can set it.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of a file as it is now; nullopt when it cannot be looked at.
std::optional<FileStamp> StampOfFile(const std::string& path);
// The stamp of the regular file an open descriptor reads; nullopt when it is
// no regular file or cannot be looked at.
std::optional<FileStamp> StampOfOpenFile(int fd);

// Who may read a file that WriteWholeFile creates: what the process's umask
// leaves, or the owner only (a file that may hold secrets).
enum class NewFileAccess { kUmask, kOwnerOnly };

// Replaces a file's content atomically (temp file and rename). A replaced
// file keeps its mode; a new one gets the given access. Throws on failure.
void WriteWholeFile(const std::string& path, std::string_view bytes,
                    NewFileAccess access = NewFileAccess::kUmask);

// Removes a file; a file that is not there is no failure. Throws on any other.
void RemoveFile(const std::string& path);

bool FileExists(const std::string& path);
bool IsCharacterDevice(const std::string& path);

// True when name is a bare file name: not empty, no "/", "\", NUL and not "." or "..".
bool IsBareFileName(std::string_view name);

// Directory part of a path without the trailing slash ("/etc/brovane/brovane" -> "/etc/brovane").
std::string DirectoryOf(const std::string& path);
// File-name part of a path.
std::string FileNameOf(const std::string& path);

}  // namespace platform
