// The writer of output files: whole regular files by rename, links kept,
// FIFOs and standard output written in place, directories refused. Only
// temporary directories and FIFOs made here are written to.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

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

// Called by nftw for each entry; a nonzero result from remove ends the walk there, so whatever is
// left stays on disk. remove takes files, links and empty directories alike.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A directory of the test's own, removed with what it holds (links are not
// followed) when the test ends.
struct TempDir {
  // Stays empty when mkdtemp fails. A test has to assert that it is not empty before using it,
  // since "" + "/out.json" would name a file in the root directory.
  std::string path;
  TempDir() {
    std::string pattern = ::testing::TempDir() + "/qor_replace_XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data())) path = name.data();
  }
  ~TempDir() {
    // FTW_DEPTH visits a directory's contents before the directory, which must be empty to be
    // removed. FTW_PHYS hands over links themselves, so nothing they point at is touched. At most
    // 16 descriptors are held open.
    if (!path.empty()) ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
};

// Lists the names without "." and "..", sorted because readdir promises no order and the tests
// compare whole lists. A directory that cannot be opened gives the same empty list as an empty
// one.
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

// Reads in binary so that "\r\n" is compared as written. A missing file gives "", just like an
// empty one.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a link reports S_IFLNK and not the type of its target. 0 means that nothing has
// this name.
mode_t linkType(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Follows links, and gives 0 on failure. A changed number shows that another file took the name;
// an equal one shows that the same file was written through.
ino_t inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ReplacingFile, ARegularFileIsReplacedWholeAtCommit) {
  TempDir temp;
  const std::string& dir = temp.path;
  ASSERT_FALSE(dir.empty());
  std::string path = dir + "/out.json";
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before anything reads it.
  std::ofstream(path) << "old";
  ino_t before = inode(path);

  ReplacingFile f;
  std::string why;
  ASSERT_TRUE(f.open(path, &why)) << why;
  EXPECT_FALSE(f.direct());
  ASSERT_TRUE(f.write("new text"));
  EXPECT_EQ(contents(path), "old");  // nothing shows until the commit
  // The target and one temporary. The temporary lies in the target's own directory, where a rename
  // cannot cross into another file system.
  EXPECT_EQ(entries(dir).size(), 2u);
  ASSERT_TRUE(f.commit(&why)) << why;
  EXPECT_EQ(contents(path), "new text");
  EXPECT_NE(inode(path), before);  // renamed into place, not rewritten
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.json"});

  // Discarded: the old file stays, a new one never appears, no temporary is left.
  ASSERT_TRUE(f.open(path, &why));
  // The object was opened again after its commit, so one ReplacingFile can serve several files in
  // turn.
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
    // Created in this order, and the first one is the path handed to open.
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
      // rfind with position 0 is a prefix test: "DIR/data.csv" becomes the directory's path +
      // "/data.csv", while "../data.csv" is stored as it stands and resolves from the link's own
      // directory.
      std::string held = to.rfind("DIR", 0) == 0 ? dir + to.substr(3) : to;
      // symlink does not check its target, so in the chain "link" can be made before "sub/link2"
      // exists, and the dangling case needs no data.csv.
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
  // The second pass reaches the same FIFO through this link, which must be followed and neither
  // replaced nor turned into a file.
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
    // The commit has already put the bytes into the pipe. The reader does not block, so if nothing
    // had arrived n would be 0 or -1 and the comparison would see an empty string.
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
  // a holds b and b holds a, so resolving either never ends at a file and must give ELOOP.
  ASSERT_EQ(::symlink("b", (dir + "/a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir + "/b").c_str()), 0);
  const std::vector<std::string> before = entries(dir);
  // "tosub" expects the same error as "sub" because the link is followed first and what it ends at
  // is judged.
  const std::pair<const char*, int> cases[] = {{"sub", EISDIR}, {"tosub", EISDIR}, {"a", ELOOP}};
  for (const auto& [name, err] : cases) {
    SCOPED_TRACE(name);
    ReplacingFile f;
    std::string why;
    EXPECT_FALSE(f.open(dir + "/" + name, &why));
    EXPECT_EQ(why, std::strerror(err));
    EXPECT_FALSE(f.isOpen());
    // After a refused open there is nothing to commit, and commit has to say so by returning
    // false.
    EXPECT_FALSE(f.commit(&why));
  }
  EXPECT_EQ(entries(dir), before);
  EXPECT_EQ(linkType(dir + "/sub"), (mode_t)S_IFDIR);
  EXPECT_TRUE(entries(dir + "/sub").empty());
  EXPECT_EQ(linkType(dir + "/tosub"), (mode_t)S_IFLNK);
}

// Follows links and keeps the set-ID and sticky bits along with the permissions; the file type is
// masked off. 0 also stands for a failed stat.
mode_t modeBits(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets the umask for the life of the object.
struct Umask {
  // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, so a leaked one would change the files of later tests.
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

TEST(ReplacingFile, ANewFileGetsTheUmaskModeAndAReplacedOneKeepsItsMode) {
  struct Case {
    const char* name;
    mode_t umask;
    int oldMode;  // -1: no file there before
    mode_t want;
  };
  // A new file gets 0666 without the mask's bits: 0666 & ~022 = 0644 and 0666 & ~077 = 0600. A
  // replaced file keeps its bits whatever the mask; 0664 under 077 would show as 0600 if the mask
  // were applied. The 0444 row works because a rename needs write permission on the directory, not
  // on the file.
  const Case cases[] = {
      {"new, umask 022", 022, -1, 0644},
      {"new, umask 077", 077, -1, 0600},
      {"new, umask 0", 0, -1, 0666},
      {"replaced 0600 under umask 022", 022, 0600, 0600},
      {"replaced 0664 under umask 077", 077, 0664, 0664},
      {"replaced read-only 0444", 022, 0444, 0444},
      {"replaced 0751", 0, 0751, 0751},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    ASSERT_FALSE(temp.path.empty());
    std::string path = temp.path + "/out.csv";
    if (c.oldMode >= 0) {
      std::ofstream(path) << "old";
      ASSERT_EQ(::chmod(path.c_str(), (mode_t)c.oldMode), 0);
    }
    // Set only after the old file is made, and declared before f so that f is destroyed while the
    // mask is still in force.
    Umask mask(c.umask);
    ReplacingFile f;
    std::string why;
    ASSERT_TRUE(f.open(path, &why)) << why;
    ASSERT_TRUE(f.write("a\n"));
    ASSERT_TRUE(f.commit(&why)) << why;
    EXPECT_EQ(modeBits(path), c.want) << std::oct << modeBits(path);
    EXPECT_EQ(contents(path), "a\n");
  }
}

TEST(ReplacingFile, AReplacedFileKeepsItsGroupWhenTheProcessMaySetIt) {
  TempDir temp;
  ASSERT_FALSE(temp.path.empty());
  std::string path = temp.path + "/out.json";
  std::ofstream(path) << "old";
  // A group other than the process's own: any group for a privileged process,
  // else a supplementary one.
  gid_t other = ::getegid() + 4242;
  // An owner of -1 leaves the owner alone. An unprivileged process may give its file only to a
  // group it belongs to, so for it this first try is expected to fail.
  if (::chown(path.c_str(), (uid_t)-1, other) != 0) {
    std::vector<gid_t> groups(64);
    int n = ::getgroups((int)groups.size(), groups.data());
    // If getgroups fails, or reports only the process's own group, other stays the effective group
    // and the test is skipped, since a kept group could not be told from a default one.
    other = ::getegid();
    for (int i = 0; i < n; i++)
      if (groups[i] != ::getegid()) other = groups[i];
    if (other == ::getegid() || ::chown(path.c_str(), (uid_t)-1, other) != 0)
      GTEST_SKIP() << "no second group to give the file";
  }
  // The mode is set after the owner call because a chown may clear the set-ID bits.
  ASSERT_EQ(::chmod(path.c_str(), 02640), 0);  // set-group-ID survives the group change
  ReplacingFile f;
  std::string why;
  ASSERT_TRUE(f.open(path, &why)) << why;
  ASSERT_TRUE(f.write("new"));
  ASSERT_TRUE(f.commit(&why)) << why;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, other);
  EXPECT_EQ(st.st_mode & 07777, (mode_t)02640);
  EXPECT_EQ(contents(path), "new");
}

TEST(ReplacingFile, TargetsWithLongNamesGetShortUniqueTemporaries) {
  TempDir temp;
  ASSERT_FALSE(temp.path.empty());
  // The longest name a directory entry may have.
  const std::string name = std::string(251, 'n') + ".csv";
  ASSERT_EQ(name.size(), 255u);
  const std::string path = temp.path + "/" + name;
  // Both are open on one target at once. Each must write to a temporary of its own, and the later
  // commit decides what the file holds in the end.
  ReplacingFile a, b;
  std::string why;
  ASSERT_TRUE(a.open(path, &why)) << why;
  ASSERT_TRUE(b.open(path, &why)) << why;  // a second writer of the same target
  std::vector<std::string> names = entries(temp.path);
  ASSERT_EQ(names.size(), 2u);  // two temporaries, each of its own
  // With 255 bytes already used, a temporary named by adding to the target's name could not be
  // created; the bound shows that its name does not grow with the target's.
  for (const std::string& n : names) EXPECT_LT(n.size(), 40u) << n;
  ASSERT_TRUE(a.write("first"));
  ASSERT_TRUE(b.write("second"));
  ASSERT_TRUE(a.commit(&why)) << why;
  EXPECT_EQ(contents(path), "first");
  ASSERT_TRUE(b.commit(&why)) << why;
  EXPECT_EQ(contents(path), "second");
  EXPECT_EQ(entries(temp.path), std::vector<std::string>{name});
}

// Standard output pointed at fd for the life of the object.
struct StdoutTo {
  int saved;
  explicit StdoutTo(int fd) {
    // Text buffered earlier belongs to the old standard output, so it must leave the buffer before
    // the descriptor changes.
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    // What is still buffered goes to fd before the old descriptor returns.
    std::fflush(stdout);
    // A failed flush into a closed pipe sets the stream's error flag, which would otherwise stay
    // set for later users of stdout.
    std::clearerr(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
};

TEST(ReplacingFile, StandardOutputIsWrittenInPlace) {
  TempDir temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string file = temp.path + "/stdout.txt";
  // "-", and /dev/stdout whether it ends at a file or at a pipe.
  for (const char* path : {"-", "/dev/stdout"}) {
    for (bool toPipe : {false, true}) {
      SCOPED_TRACE(std::string(path) + (toPipe ? " to a pipe" : " to a file"));
      int fds[2] = {-1, -1};
      int fd;
      if (toPipe) {
        ASSERT_EQ(::pipe(fds), 0);
        fd = fds[1];
      } else {
        // O_TRUNC empties the file left by the previous path but keeps its inode, so each round
        // starts from nothing.
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
      }
      ino_t before = toPipe ? 0 : inode(file);
      std::string why;
      {
        StdoutTo redirect(fd);
        // This may still sit in the stdio buffer, so the order holds only if it gets out ahead of
        // the bytes of f.
        std::fputs("listing\n", stdout);  // what the listing printed already stays first
        ReplacingFile f;
        ASSERT_TRUE(f.open(path, &why)) << why;
        EXPECT_TRUE(f.direct());
        ASSERT_TRUE(f.write("{}\n"));
        ASSERT_TRUE(f.commit(&why)) << why;
        EXPECT_EQ(f.displayName(), std::string(path) == "-" ? "standard output" : path);
      }
      ::close(fd);
      if (toPipe) {
        char buf[64] = {0};
        ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "listing\n{}\n");
      } else {
        EXPECT_EQ(contents(file), "listing\n{}\n");
        EXPECT_EQ(inode(file), before);  // written through, not renamed over
      }
      EXPECT_EQ(linkType("-"), (mode_t)0);  // no file named "-" appears
    }
  }
  EXPECT_EQ(entries(temp.path), std::vector<std::string>{"stdout.txt"});
}

TEST(ReplacingFile, AReaderThatQuitsMakesTheCommitFailWithBrokenPipe) {
  // As the program does: a write to a closed pipe is an error, not a signal.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  TempDir temp;
  ASSERT_FALSE(temp.path.empty());
  std::string fifo = temp.path + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* target : {"fifo", "-"}) {
    SCOPED_TRACE(target);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int reader = std::string(target) == "fifo" ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : fds[0];
    ASSERT_GE(reader, 0);
    std::string why;
    {
      StdoutTo redirect(fds[1]);
      ReplacingFile f;
      // Opening a FIFO for writing needs a reader, so the reader is closed only after this open
      // has succeeded.
      ASSERT_TRUE(f.open(std::string(target) == "fifo" ? fifo : "-", &why)) << why;
      ::close(reader);
      // 1 << 17 is 131072 bytes. The result is not checked here, because the failure has to be
      // reported by the commit at the latest.
      f.write(std::string(1 << 17, 'x'));  // more than a pipe holds
      EXPECT_FALSE(f.commit(&why));
      EXPECT_EQ(why, std::strerror(EPIPE));
    }
    ::close(fds[1]);
    // For "-" the reader is fds[0] itself and is closed already; a second close could hit a
    // descriptor opened since.
    if (reader != fds[0]) ::close(fds[0]);
  }
  EXPECT_EQ(linkType(fifo), (mode_t)S_IFIFO);
  EXPECT_EQ(entries(temp.path), std::vector<std::string>{"pipe"});
  std::signal(SIGPIPE, old);
}

TEST(ReplacingFile, ASignalHandlerRemovesTheOpenTemporaries) {
  TempDir temp;
  ASSERT_FALSE(temp.path.empty());
  std::ofstream(temp.path + "/kept.json") << "old";
  ReplacingFile a, b;
  std::string why;
  ASSERT_TRUE(a.open(temp.path + "/kept.json", &why)) << why;
  ASSERT_TRUE(b.open(temp.path + "/new.html", &why)) << why;
  ASSERT_TRUE(a.write("lost"));
  // kept.json and the two temporaries.
  EXPECT_EQ(entries(temp.path).size(), 3u);
  // Called directly, with no signal raised. It is static and must find the temporaries of both
  // open objects by itself.
  ReplacingFile::removeTemporariesFromSignal();
  EXPECT_EQ(entries(temp.path), std::vector<std::string>{"kept.json"});
  EXPECT_EQ(contents(temp.path + "/kept.json"), "old");
  // A file committed or discarded is no longer the handler's.
  a.discard();
  ASSERT_TRUE(a.open(temp.path + "/kept.json", &why)) << why;
  ASSERT_TRUE(a.write("new"));
  ASSERT_TRUE(a.commit(&why)) << why;
  ReplacingFile::removeTemporariesFromSignal();
  // The second call comes after the commit and must leave the renamed file alone.
  EXPECT_EQ(contents(temp.path + "/kept.json"), "new");
}

}  // namespace
