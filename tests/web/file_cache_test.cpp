// The cache of the files the sites send: one entry per file (and per form of
// its text) whatever path names it, a bound that every entry counts towards,
// large files sent from the file itself, and a file written on disk served
// new and whole.
#include "web/engine/file_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using testing_support::TempDir;
using web::FileCache;
using web::FileCacheLimits;
using web::TextForm;

constexpr size_t kLargestCopied = 4096;

// Small enough that a test fills it with a few hundred files.
FileCacheLimits SmallLimits() {
  FileCacheLimits limits;
  limits.bound_bytes = 64 * 1024;
  limits.largest_copied = kLargestCopied;
  limits.open_files = 2;
  return limits;
}

std::string Pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i % 61));
  return bytes;
}

// Two forms a site could make of a file: one of its size, one larger.
std::string Upper(std::string_view bytes) {
  std::string out(bytes);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  return out;
}
std::string Twice(std::string_view bytes) {
  return std::string(bytes) + std::string(bytes);
}
constexpr TextForm kUpper{"upper", &Upper};
constexpr TextForm kTwice{"twice", &Twice};

std::string Whole(const platform::ReplyBody& body) {
  std::string out;
  EXPECT_TRUE(body.ReadAt(0, body.Size(), out));
  return out;
}

// Waits until the file system's clock has moved past the file's times: on a
// clock of coarse ticks, a rewrite within the tick of the file's last change
// would keep its times, where a rewrite in service comes later.
void WaitForTheClockToPass(const TempDir& dir, const std::string& name) {
  struct stat file = {};
  ASSERT_EQ(stat(dir.File(name).c_str(), &file), 0);
  const auto later = [&](const timespec& t) {
    return t.tv_sec > file.st_ctim.tv_sec ||
           (t.tv_sec == file.st_ctim.tv_sec && t.tv_nsec > file.st_ctim.tv_nsec);
  };
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    dir.Write("clock", "");
    struct stat probe = {};
    return stat(dir.File("clock").c_str(), &probe) == 0 && later(probe.st_ctim);
  }));
}

// Gives a file the modification time another had, as a copy that keeps
// times does (cp -p, tar, rsync -t).
void CopyTime(const struct stat& from, const std::string& path) {
  const timespec times[2] = {from.st_atim, from.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Writes over the file's own bytes, keeping its inode.
void WriteInPlace(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(bytes.size())), 0);
  fclose(f);
}

class FileCacheTest : public ::testing::TestWithParam<size_t> {
 protected:
  TempDir dir_;
  FileCache cache_{SmallLimits()};
};

// Empty, copied in memory, and sent from the file itself.
INSTANTIATE_TEST_SUITE_P(Sizes, FileCacheTest, ::testing::Values(0, 1000, 3 * kLargestCopied),
                         [](const auto& size) { return "Bytes" + std::to_string(size.param); });

TEST_P(FileCacheTest, EverySpellingOfAFileIsOneEntry) {
  const std::string bytes = Pattern(GetParam(), 'a');
  std::filesystem::create_directories(dir_.File("img/sub"));
  dir_.Write("img/e.png", bytes);
  std::filesystem::create_symlink(dir_.File("img/e.png"), dir_.File("link.png"));
  std::filesystem::create_hard_link(dir_.File("img/e.png"), dir_.File("hard.png"));
  std::string dots;
  while (dots.size() < 4000) dots += "./";
  const std::vector<std::string> spellings = {
      "img/e.png",        "img//e.png", "./img/./e.png",
      "img/sub/../e.png", "link.png",   "img/" + dots + "e.png",
      "hard.png",         "/img/e.png",
  };
  const auto first = cache_.Body(dir_.File(spellings[0]));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Whole(*first), bytes);
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(cache_.Body(dir_.path() + "/" + spelling), first);
  }
  const auto use = cache_.Use();
  EXPECT_EQ(use.entries, 1U);
  EXPECT_EQ(use.open_files, GetParam() > kLargestCopied ? 1U : 0U);
  // Its bytes when it is copied, and always its bookkeeping: an empty file
  // costs too.
  EXPECT_GT(use.bytes, GetParam() > kLargestCopied ? 0 : GetParam());
}

TEST_P(FileCacheTest, EverySpellingOfAFileHasOneTextPerForm) {
  const std::string bytes = Pattern(GetParam(), 'a');
  const bool large = GetParam() > kLargestCopied;
  std::filesystem::create_directories(dir_.File("css"));
  dir_.Write("css/s.css", bytes);
  std::filesystem::create_symlink(dir_.File("css/s.css"), dir_.File("link.css"));
  const std::vector<std::string> spellings = {"css/s.css", "css//s.css", "./css/./s.css",
                                              "link.css"};
  const web::FileText upper = cache_.Text(dir_.File(spellings[0]), kUpper);
  const web::FileText twice = cache_.Text(dir_.File(spellings[0]), kTwice);
  ASSERT_NE(upper.body, nullptr);
  ASSERT_NE(twice.body, nullptr);
  // A file too large to keep a copy of is its own text, sent as it is.
  EXPECT_EQ(upper.as_it_is, large);
  EXPECT_EQ(Whole(*upper.body), large ? bytes : Upper(bytes));
  EXPECT_EQ(Whole(*twice.body), large ? bytes : Twice(bytes));
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(cache_.Text(dir_.path() + "/" + spelling, kUpper).body, upper.body);
    EXPECT_EQ(cache_.Text(dir_.path() + "/" + spelling, kTwice).body, twice.body);
  }
  const auto as_it_is = cache_.Body(dir_.File("css/s.css"));
  EXPECT_EQ(as_it_is == upper.body, large);
  const auto use = cache_.Use();
  EXPECT_EQ(use.entries, large ? 1U : 3U);
  EXPECT_EQ(use.open_files, large ? 1U : 0U);
  // Every text counts with its own size.
  if (!large) {
    EXPECT_GE(use.bytes, 4 * GetParam());
  }
}

// The ways a file changes on disk. Every rewrite comes after the clock has
// passed the file's last change.
// What a reply sent from the file, under way as the file changes, gets of it.
enum class UnderWay {
  kFails,          // the write shows in the file's size or modification time
  kKeepsOldBytes,  // the descriptor keeps the old inode
  kUntold,         // only the change time tells: the cache sees it, a reply not
};

struct Rewrite {
  const char* name;
  size_t new_size_per_mille;  // of the old size
  UnderWay under_way;
  void (*apply)(const TempDir& dir, const std::string& bytes);
};

const Rewrite kRewrites[] = {
    {"InPlaceSameSize", 1000, UnderWay::kFails,
     [](const TempDir& d, const std::string& b) { WriteInPlace(d.File("f.png"), b); }},
    {"InPlaceLonger", 1500, UnderWay::kFails,
     [](const TempDir& d, const std::string& b) { WriteInPlace(d.File("f.png"), b); }},
    // Past the largest copy, for a file that was copied.
    {"InPlaceFiveTimesLonger", 5000, UnderWay::kFails,
     [](const TempDir& d, const std::string& b) { WriteInPlace(d.File("f.png"), b); }},
    {"InPlaceShorter", 500, UnderWay::kFails,
     [](const TempDir& d, const std::string& b) { WriteInPlace(d.File("f.png"), b); }},
    {"Emptied", 0, UnderWay::kFails,
     [](const TempDir& d, const std::string& b) { WriteInPlace(d.File("f.png"), b); }},
    {"InPlaceWithTheOldTime", 1000, UnderWay::kUntold,
     [](const TempDir& d, const std::string& b) {
       struct stat old = {};
       ASSERT_EQ(stat(d.File("f.png").c_str(), &old), 0);
       WriteInPlace(d.File("f.png"), b);
       CopyTime(old, d.File("f.png"));
     }},
    {"ReplacedByRename", 1000, UnderWay::kKeepsOldBytes,
     [](const TempDir& d, const std::string& b) { platform::WriteWholeFile(d.File("f.png"), b); }},
    // The new file may get the old one's inode back.
    {"RemovedAndWrittenAgainWithTheOldTime", 1000, UnderWay::kKeepsOldBytes,
     [](const TempDir& d, const std::string& b) {
       struct stat old = {};
       ASSERT_EQ(stat(d.File("f.png").c_str(), &old), 0);
       std::filesystem::remove(d.File("f.png"));
       d.Write("f.png", b);
       CopyTime(old, d.File("f.png"));
     }},
};

TEST_P(FileCacheTest, AFileWrittenOnDiskIsServedNewAndWhole) {
  const size_t size = std::max<size_t>(GetParam(), 100);
  const bool from_file = size > kLargestCopied;
  for (const Rewrite& rewrite : kRewrites) {
    SCOPED_TRACE(rewrite.name);
    const std::string old_bytes = Pattern(size, 'a');
    dir_.Write("f.png", old_bytes);
    const auto before = cache_.Body(dir_.File("f.png"));
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(Whole(*before), old_bytes);
    const auto text_before = cache_.Text(dir_.File("f.png"), kUpper).body;
    ASSERT_NE(text_before, nullptr);

    const std::string new_bytes = Pattern(size * rewrite.new_size_per_mille / 1000, 'A');
    WaitForTheClockToPass(dir_, "f.png");
    rewrite.apply(dir_, new_bytes);
    const auto after = cache_.Body(dir_.File("f.png"));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(Whole(*after), new_bytes);
    const web::FileText text_after = cache_.Text(dir_.File("f.png"), kUpper);
    ASSERT_NE(text_after.body, nullptr);
    EXPECT_EQ(Whole(*text_after.body),
              new_bytes.size() > kLargestCopied ? new_bytes : Upper(new_bytes));
    EXPECT_EQ(text_after.as_it_is, new_bytes.size() > kLargestCopied);
    // A text made before stays as it was made.
    if (!from_file) {
      EXPECT_EQ(Whole(*text_before), Upper(old_bytes));
    }

    // A reply already under way: a copy stays as it was; a body sent from
    // the file fails once the file under it was written (the client then
    // sees a short body), and keeps its bytes when the file was replaced.
    const UnderWay under_way = from_file ? rewrite.under_way : UnderWay::kKeepsOldBytes;
    std::string rest;
    const bool readable = before->ReadAt(10, size, rest);
    if (under_way == UnderWay::kFails) {
      EXPECT_FALSE(readable);
    }
    if (under_way == UnderWay::kKeepsOldBytes) {
      EXPECT_TRUE(readable);
      EXPECT_EQ(rest, old_bytes.substr(10));
    }
    std::filesystem::remove(dir_.File("f.png"));
  }
}

TEST(FileCacheBound, EveryEntryCountsTowardsTheBoundAndTheLeastRecentlyUsedGoes) {
  TempDir dir;
  FileCache cache(SmallLimits());
  constexpr int kFiles = 400;
  dir.Write("kept.png", "k");
  const auto kept = cache.Body(dir.File("kept.png"));
  ASSERT_NE(kept, nullptr);
  std::shared_ptr<const platform::ReplyBody> first_loaded;
  for (int i = 0; i < kFiles; ++i) {
    // Empty files and files of a few hundred bytes: each costs.
    const std::string name = "f" + std::to_string(i) + ".png";
    dir.Write(name, std::string(static_cast<size_t>(i % 2) * 300, 'x'));
    const auto body = cache.Body(dir.File(name));
    ASSERT_NE(body, nullptr) << name;
    if (i == 1) first_loaded = body;
    ASSERT_LE(cache.Use().bytes, SmallLimits().bound_bytes) << name;
    // Used again and again, it is never the least recently used.
    ASSERT_EQ(cache.Body(dir.File("kept.png")), kept) << name;
  }
  const auto use = cache.Use();
  EXPECT_LT(use.entries, static_cast<size_t>(kFiles) / 2);
  EXPECT_GT(use.entries, 10U);
  // An early one is gone: it is read anew, into another body.
  const auto again = cache.Body(dir.File("f1.png"));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, first_loaded);
  EXPECT_EQ(Whole(*again), std::string(300, 'x'));
}

TEST(FileCacheBound, AReplyKeepsItsBodyAfterTheEntryWentAndFewLargeFilesStayOpen) {
  TempDir dir;
  FileCache cache(SmallLimits());
  std::vector<std::shared_ptr<const platform::ReplyBody>> held;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "big" + std::to_string(i) + ".png";
    dir.Write(name, Pattern(kLargestCopied * 2, static_cast<char>('a' + i)));
    held.push_back(cache.Body(dir.File(name)));
    ASSERT_NE(held.back(), nullptr);
    EXPECT_LE(cache.Use().open_files, SmallLimits().open_files);
  }
  for (int i = 0; i < 200; ++i) {
    dir.Write("s" + std::to_string(i), std::string(1000, 's'));
    ASSERT_NE(cache.Body(dir.File("s" + std::to_string(i))), nullptr);
  }
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Whole(*held[static_cast<size_t>(i)]),
              Pattern(kLargestCopied * 2, static_cast<char>('a' + i)));
}

TEST(FileCacheBound, WhatIsNoReadableFileIsNoEntry) {
  TempDir dir;
  FileCache cache(SmallLimits());
  std::filesystem::create_directories(dir.File("folder.png"));
  ASSERT_EQ(mkfifo(dir.File("pipe.png").c_str(), 0600), 0);
  dir.Write("secret.png", "s");
  ASSERT_EQ(chmod(dir.File("secret.png").c_str(), 0), 0);
  // A FIFO would hold a reader that opens it for good.
  for (const char* name : {"missing.png", "folder.png", "pipe.png"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cache.Body(dir.File(name)), nullptr);
  }
  if (geteuid() != 0) {
    EXPECT_EQ(cache.Body(dir.File("secret.png")), nullptr);
  }
  EXPECT_EQ(cache.Use().entries, 0U);
  EXPECT_EQ(cache.Use().bytes, 0U);
}

}  // namespace
