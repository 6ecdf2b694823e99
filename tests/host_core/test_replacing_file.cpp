// The writer of output files: whole regular files by rename, links kept,
// FIFOs written in place, directories refused. Only temporary directories and
// FIFOs made here are written to.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/replacing_file.h"
#include "qor_test.h"

namespace {

using qor::host::ReplacingFile;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A directory of the test's own, removed with what it holds (links are not
// followed) when the test ends.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = ::testing::TempDir() + "/qor_replace_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data())) path = name.data();
  }
  ~TempDir() {
    if (!path.empty()) ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t linkType(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

ino_t inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ReplacingFile, ARegularFileIsReplacedWholeAtCommit) {
  TempDir temp;
  const std::string& dir = temp.path;
  ASSERT_FALSE(dir.empty());
  std::string path = dir + "/out.json";
  std::ofstream(path) << "old";
  ino_t before = inode(path);

  ReplacingFile f;
  std::string why;
  ASSERT_TRUE(f.open(path, &why)) << why;
  EXPECT_FALSE(f.direct());
  ASSERT_TRUE(f.write("new text"));
  EXPECT_EQ(contents(path), "old");  // nothing shows until the commit
  EXPECT_EQ(entries(dir).size(), 2u);
  ASSERT_TRUE(f.commit(&why)) << why;
  EXPECT_EQ(contents(path), "new text");
  EXPECT_NE(inode(path), before);  // renamed into place, not rewritten
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.json"});

  // Discarded: the old file stays, a new one never appears, no temporary is left.
  ASSERT_TRUE(f.open(path, &why));
  f.write("lost");
  f.discard();
  ReplacingFile g;
  ASSERT_TRUE(g.open(dir + "/new.csv", &why));
  g.write("lost");
  g.discard();
  EXPECT_EQ(contents(path), "new text");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.json"});
}

TEST(ReplacingFile, ALinkStaysAndTheFileItEndsAtIsReplaced) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it holds (DIR is the directory)
    bool targetExists;
  };
  const Case cases[] = {
      {"absolute link", {{"link", "DIR/data.csv"}}, true},
      {"relative link from a subdirectory", {{"sub/link", "../data.csv"}}, true},
      {"chain of two links", {{"link", "sub/link2"}, {"sub/link2", "../data.csv"}}, true},
      {"dangling link", {{"link", "data.csv"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
  const std::string& dir = temp.path;
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
    if (c.targetExists) std::ofstream(dir + "/data.csv") << "old";
    for (const auto& [link, to] : c.links) {
      std::string held = to.rfind("DIR", 0) == 0 ? dir + to.substr(3) : to;
      ASSERT_EQ(::symlink(held.c_str(), (dir + "/" + link).c_str()), 0);
    }
    std::string path = dir + "/" + c.links[0].first;

    ReplacingFile f;
    std::string why;
    ASSERT_TRUE(f.open(path, &why)) << why;
    ASSERT_TRUE(f.write("a,b\r\n1,2\r\n"));
    ASSERT_TRUE(f.commit(&why)) << why;
    for (const auto& link : c.links) EXPECT_EQ(linkType(dir + "/" + link.first), (mode_t)S_IFLNK) << link.first;
    EXPECT_EQ(linkType(dir + "/data.csv"), (mode_t)S_IFREG);
    EXPECT_EQ(contents(dir + "/data.csv"), "a,b\r\n1,2\r\n");
    EXPECT_EQ(contents(path), "a,b\r\n1,2\r\n");
    // data.csv, sub and the links only: no temporary file is left beside either.
    EXPECT_EQ(entries(dir).size() + entries(dir + "/sub").size(), c.links.size() + 2);
  }
}

TEST(ReplacingFile, AFifoIsWrittenInPlace) {
  TempDir temp;
  const std::string& dir = temp.path;
  ASSERT_FALSE(dir.empty());
  std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("pipe", (dir + "/link").c_str()), 0);
  for (const char* name : {"pipe", "link"}) {
    SCOPED_TRACE(name);
    // A reader that is open already lets the writer's open return at once.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ReplacingFile f;
    std::string why;
    ASSERT_TRUE(f.open(dir + "/" + name, &why)) << why;
    EXPECT_TRUE(f.direct());
    ASSERT_TRUE(f.write("{\"tables\":[]}\n"));
    ASSERT_TRUE(f.commit(&why)) << why;
    char buf[64] = {0};
    ssize_t n = ::read(reader, buf, sizeof buf - 1);
    ::close(reader);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "{\"tables\":[]}\n");
    EXPECT_EQ(linkType(fifo), (mode_t)S_IFIFO);
    EXPECT_EQ(linkType(dir + "/link"), (mode_t)S_IFLNK);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"link", "pipe"}));
  }
  // Discarded, the FIFO stays a FIFO.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ReplacingFile f;
  std::string why;
  ASSERT_TRUE(f.open(fifo, &why)) << why;
  f.discard();
  ::close(reader);
  EXPECT_EQ(linkType(fifo), (mode_t)S_IFIFO);
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"link", "pipe"}));
}

TEST(ReplacingFile, DirectoriesAndLinkLoopsAreRefused) {
  TempDir temp;
  const std::string& dir = temp.path;
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("sub", (dir + "/tosub").c_str()), 0);
  ASSERT_EQ(::symlink("b", (dir + "/a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir + "/b").c_str()), 0);
  const std::vector<std::string> before = entries(dir);
  const std::pair<const char*, int> cases[] = {{"sub", EISDIR}, {"tosub", EISDIR}, {"a", ELOOP}};
  for (const auto& [name, err] : cases) {
    SCOPED_TRACE(name);
    ReplacingFile f;
    std::string why;
    EXPECT_FALSE(f.open(dir + "/" + name, &why));
    EXPECT_EQ(why, std::strerror(err));
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(f.commit(&why));
  }
  EXPECT_EQ(entries(dir), before);
  EXPECT_EQ(linkType(dir + "/sub"), (mode_t)S_IFDIR);
  EXPECT_TRUE(entries(dir + "/sub").empty());
  EXPECT_EQ(linkType(dir + "/tosub"), (mode_t)S_IFLNK);
}

}  // namespace
