// Files the sites send (the configuration site's images need no password,
// nor does an HMI without users), over real sockets: one cache entry per
// file whatever the request's spelling, a large file sent whole and in ranges
// from the file itself, one descriptor for all its readers, and a file
// written under a reply ending that reply short. A text file (style sheets,
// pages, the site's scripts) is one shared copy of its text per file, and one
// too large to keep goes as it is from the file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/globals.h"
#include "platform/cp1251.h"
#include "tests/support/wait.h"
#include "tests/web/hmi_fixture.h"
#include "tests/web/raw_http.h"
#include "tests/web/web_fixture.h"
#include "web/config_site.h"
#include "web/engine/file_cache.h"
#include "web/hmi_site.h"
#include "web/web.h"

namespace {

using namespace platform::literals;
using web_testing::Exchange;
using web_testing::SiteFixture;

constexpr size_t kLargeImage = 3 * 1024 * 1024;

std::string ImageBytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return bytes;
}

std::string FileRequest(const std::string& target, const std::string& more_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more_headers +
         "Connection: close\r\n\r\n";
}

// A text file larger than the largest copy the cache keeps: lines that end
// in CR LF, as a Windows editor writes them, with Windows-1251 letters.
std::string LargeText(std::string_view line) {
  std::string text;
  while (text.size() < kLargeImage) text += line;
  return text;
}

// A site's reply to a GET of document, its body shared as the servers send it.
web::WebReply SharedReply(const web::WebHandler& site, const std::string& document) {
  web::WebRequest request;
  request.method = "GET";
  request.document = document;
  request.host = "127.0.0.1";
  return web::ServeShared(site, request);
}

size_t OpenDescriptorCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class FileServing : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = running_.Start();
    ASSERT_GT(port_, 0);
  }
  // Writes in place, keeping the inode, once the file system's clock has
  // moved past the file's last change (a clock of coarse ticks would give a
  // quick rewrite the file's old time, where a rewrite in service comes
  // later).
  void RewriteInPlace(const std::string& name, const std::string& bytes) const {
    const std::string path = site_.dir().File("web/" + name);
    struct stat old = {};
    ASSERT_EQ(stat(path.c_str(), &old), 0);
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      site_.dir().Write("clock", "");
      struct stat probe = {};
      return stat(site_.dir().File("clock").c_str(), &probe) == 0 &&
             (probe.st_mtim.tv_sec != old.st_mtim.tv_sec ||
              probe.st_mtim.tv_nsec != old.st_mtim.tv_nsec);
    }));
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  SiteFixture site_;
  web_testing::RunningSite running_;
  int port_ = 0;
};

TEST_F(FileServing, EverySpellingOfAnImageIsOneEntry) {
  site_.WriteSiteFile("e.png", "");
  site_.WriteSiteFile("big.png", ImageBytes(kLargeImage, 'b'));
  std::string dots;
  while (dots.size() < 4000) dots += "./";
  const std::vector<std::string> spellings = {
      "/", "//", "/./", "/./././", "/.//.//", "/%2e/", "/%2E//./", "/" + dots,
  };
  for (const char* name : {"e.png", "big.png"}) {
    const web::FileCacheUse before = web::SharedFileCacheUse();
    for (const auto& spelling : spellings) {
      const auto reply = Exchange(port_, FileRequest(spelling + name));
      SCOPED_TRACE(spelling.substr(0, 20) + name);
      ASSERT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body.size(), std::string(name) == "e.png" ? 0 : kLargeImage);
    }
    // The file may take the inode, and so the entry, of a file of an
    // earlier test: then the count stays.
    const web::FileCacheUse after = web::SharedFileCacheUse();
    EXPECT_LE(after.entries, before.entries + 1) << name;
    EXPECT_LE(after.open_files, before.open_files + 1) << name;
  }
}

struct ImageRange {
  const char* range;
  size_t from;
  size_t length;
};

TEST_F(FileServing, ALargeImageGoesWholeAndInRangesFromTheFile) {
  const std::string image = ImageBytes(kLargeImage, 'r');
  site_.WriteSiteFile("big.png", image);
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  const auto whole = client.Get("/big.png");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == image);
  const ImageRange cases[] = {
      {"bytes=0-0", 0, 1},
      {"bytes=1000-2000999", 1000, 2000000},
      {"bytes=-10", kLargeImage - 10, 10},
      {"bytes=3000000-", 3000000, kLargeImage - 3000000},
      {"bytes=0-99999999", 0, kLargeImage},
  };
  for (const ImageRange& c : cases) {
    SCOPED_TRACE(c.range);
    const auto part = client.Get("/big.png", {{"Range", c.range}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes " + std::to_string(c.from) + "-" +
                                                           std::to_string(c.from + c.length - 1) +
                                                           "/" + std::to_string(kLargeImage));
    EXPECT_TRUE(part->body == image.substr(c.from, c.length));
  }
}

TEST_F(FileServing, SlowReadersOfALargeImageShareOneDescriptor) {
  constexpr int kReaders = 20;
  site_.WriteSiteFile("big.png", ImageBytes(kLargeImage, 's'));
  const size_t before = OpenDescriptorCount();
  std::vector<int> readers;
  for (int i = 0; i < kReaders; ++i) {
    const auto more = web_testing::SlowReaders("127.0.0.1", port_,
                                               FileRequest(std::string(i, '/') + "/big.png"), 1);
    readers.insert(readers.end(), more.begin(), more.end());
  }
  ASSERT_EQ(readers.size(), static_cast<size_t>(kReaders));
  for (const int fd : readers) EXPECT_EQ(web_testing::StatusOn(fd, 20), 200);
  // Each reader is two sockets of this process, its end and the server's;
  // the file is open once for them all.
  EXPECT_LE(OpenDescriptorCount(), before + 2 * kReaders + 1);
  for (const int fd : readers) close(fd);
}

// What a site sends of one of its text files.
struct TextFile {
  const char* name;  // in the site's folder
  std::string bytes;
  std::string sent;  // the body of a reply
  std::string content_type;
  bool whole_file;  // sent as it is: a range of it may go
};

// Each text file through several spellings: one body that every reply
// shares, then over a socket as the client gets it.
void ExpectOneSharedText(const web::WebHandler& site, int port, const TextFile& file) {
  SCOPED_TRACE(file.name);
  std::shared_ptr<const platform::ReplyBody> first;
  for (const char* spelling : {"/", "//", "/./", "/.//./"}) {
    SCOPED_TRACE(spelling);
    const web::WebReply reply = SharedReply(site, spelling + std::string(file.name));
    ASSERT_EQ(reply.status, 200);
    ASSERT_NE(reply.file_body, nullptr);
    EXPECT_EQ(reply.whole_file, file.whole_file);
    EXPECT_EQ(reply.file_size, file.sent.size());
    if (!first) first = reply.file_body;
    EXPECT_EQ(reply.file_body, first);
  }
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  const auto whole = client.Get("/" + std::string(file.name));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), file.content_type);
  EXPECT_TRUE(whole->body == file.sent);
  const auto part = client.Get("/" + std::string(file.name), {{"Range", "bytes=1-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, file.whole_file ? 206 : 200);
  EXPECT_TRUE(part->body == (file.whole_file ? file.sent.substr(1, 3) : file.sent));
}

TEST_F(FileServing, ATextFileIsOneSharedCopyOrGoesAsItIsWhenLarge) {
  const std::string lines = "p{color:red}\r\n/* Котёл */\rb{}"_w;
  const std::string joined = "p{color:red}\n/* Котёл */\nb{}\n"_w;
  const std::string large = LargeText("p{color:red} /* Котёл */\r\n"_w);
  const std::string html = "text/html; charset=windows-1251";
  const TextFile files[] = {
      {"css/site.css", lines, joined, "text/css", false},
      {"help.html", lines, joined, html, false},
      {"js/app.js", lines, joined, "application/x-javascript", false},
      // Its own route, and as any page by another spelling.
      {"index-7.html", lines, joined, html, false},
      {"css/big.css", large, large, "text/css", true},
      {"big.html", large, large, html, true},
      {"js/big.js", large, large, "application/x-javascript", true},
  };
  for (const TextFile& file : files) {
    site_.WriteSiteFile(file.name, file.bytes);
    ExpectOneSharedText(&web::WebServCommandGet, port_, file);
  }
}

TEST(HmiFileServing, ATextFileIsOneSharedCopyOrGoesAsItIsWhenLarge) {
  web_testing::HmiFixture hmi;
  const int port = hmi.StartHmi();
  ASSERT_GT(port, 0);
  const std::string lines = "p{color:red}\r\n/* Котёл */\rb{}"_w;
  const std::string large = LargeText("p{color:red} /* Котёл */\r\n"_w);
  const TextFile files[] = {
      // Style sheets are Windows-1251 on disk and UTF-8 on the wire.
      {"css/site.css", lines, "p{color:red}\n/* Котёл */\nb{}\n", "text/css", false},
      // A page of the site goes as it is written, its lines joined.
      {"journal.html", lines, "p{color:red}\n/* Котёл */\nb{}\n"_w, "text/html; charset=utf-8",
       false},
      // Too large to keep converted: the browser is told the code page.
      {"css/big.css", large, large, "text/css; charset=windows-1251", true},
      {"big.html", large, large, "text/html; charset=utf-8", true},
  };
  for (const TextFile& file : files) {
    hmi.WriteSiteFile(file.name, file.bytes);
    ExpectOneSharedText(&web::HmiHandleRequest, port, file);
  }
}

TEST_F(FileServing, AnImageWrittenUnderAReplyEndsTheReplyShortAndIsThenServedNew) {
  // Larger than what the server's socket and this reader's take ahead of
  // the reading.
  constexpr size_t kImage = 32 * 1024 * 1024;
  site_.WriteSiteFile("big.png", ImageBytes(kImage, 'o'));
  const auto readers = web_testing::SlowReaders("127.0.0.1", port_, FileRequest("/big.png"), 1);
  ASSERT_EQ(readers.size(), 1U);
  const int fd = readers[0];
  std::string in;
  char buffer[4096];
  bool rewritten = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
    if (!rewritten && in.size() > 64 * 1024) {
      RewriteInPlace("big.png", ImageBytes(kImage, 'N'));
      rewritten = true;
    }
  }
  close(fd);
  const size_t head_end = in.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(in.find("Content-Length: " + std::to_string(kImage)), std::string::npos);
  // Short: never the length it announced, with bytes of two versions.
  EXPECT_LT(in.size() - head_end - 4, kImage);

  const auto reply = Exchange(port_, FileRequest("/big.png"), 60);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == ImageBytes(kImage, 'N'));
}

}  // namespace
