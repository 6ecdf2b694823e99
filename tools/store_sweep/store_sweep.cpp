// Restores every one-field change of a stored model and reports the runs that
// end in a signal, a hang, an internal error or an exit status other than 0, 1
// or 2, with the largest memory any run took. A change is one of: a header
// field of an item (kind, name length, index, content length, a directory's
// child count) set to an edge value; a 32-bit or 64-bit value or one byte at
// any position of a record's content set to an edge value; an item removed; a
// record cut short or lengthened. Each changed image gets its checksum right
// again, so that the reader behind the file check sees it.
//
//   store-sweep --store FILE.qis --program RESTORE.qor [--qor PATH] [--jobs N]
//               [--timeout S] [--findings DIR] [--stride K] [--memory MB] [--case N]
//
// --memory MB holds each run to MB megabytes of address space (default none:
// under such a limit the numerical library's threads may fail to start and a
// run spin until its timeout); the largest memory of any run is reported.
// --case N runs change N alone and names it.
//
// The program restores work.<member of FILE>; it runs with --data and --out
// set to a directory of the worker's own. Changes that crash are kept in
// DIR (default ./sweep-findings) as <case>.qis with a line in DIR/cases.txt.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qor/services/store_types.h"
#include "store/item_tree.h"

using qor::host::ItemNode;

namespace {

struct Change {
  std::string what;
  std::function<bool(std::vector<uint8_t>*)> apply;  // false: nothing to change
};

template <typename T>
void setAt(std::vector<uint8_t>* image, size_t at, T v) {
  std::memcpy(image->data() + at, &v, sizeof v);
}
template <typename T>
T getAt(const std::vector<uint8_t>& image, size_t at) {
  T v;
  std::memcpy(&v, image.data() + at, sizeof v);
  return v;
}

constexpr size_t kHeaderBytes = 40, kItemHead = 24;

struct ItemSpan {
  size_t at;           // item header
  std::string path;    // names from the root
  int kind;
  size_t content, length;
};

// The items of an image in file order.
void walk(const std::vector<uint8_t>& image, size_t at, const std::string& parent, std::vector<ItemSpan>* out) {
  ItemSpan s;
  s.at = at;
  s.kind = getAt<uint16_t>(image, at);
  const size_t nameLength = getAt<uint16_t>(image, at + 2);
  s.length = (size_t)getAt<uint64_t>(image, at + 16);
  s.path = parent + "/" + std::string(reinterpret_cast<const char*>(image.data() + at + kItemHead), nameLength);
  s.content = at + kItemHead + nameLength;
  out->push_back(s);
  if (s.kind == QOR_ITEM_RECORD) return;
  const uint32_t count = getAt<uint32_t>(image, s.content);
  size_t child = s.content + 4;
  for (uint32_t i = 0; i < count; i++) {
    const size_t before = out->size();
    walk(image, child, s.path, out);
    const ItemSpan& c = (*out)[before];
    child = c.content + c.length;
  }
}

// Finds the node of a path in a decoded tree and its parent.
ItemNode* nodeAt(ItemNode* root, const std::vector<ItemSpan>& spans, size_t which, ItemNode** parent) {
  // Spans are in preorder; decode the tree in the same order.
  std::vector<std::pair<ItemNode*, ItemNode*>> order;
  std::function<void(ItemNode*, ItemNode*)> visit = [&](ItemNode* n, ItemNode* p) {
    order.push_back({n, p});
    for (auto& c : n->children) visit(c.get(), n);
  };
  visit(root, nullptr);
  if (order.size() != spans.size() || which >= order.size()) return nullptr;
  *parent = order[which].second;
  return order[which].first;
}

std::vector<Change> changesOf(const std::vector<uint8_t>& image, size_t stride) {
  std::vector<ItemSpan> spans;
  walk(image, kHeaderBytes, "", &spans);
  std::vector<Change> out;
  auto raw = [&](std::string what, size_t at, auto value) {
    out.push_back({what, [at, value](std::vector<uint8_t>* im) {
                     if (at + sizeof value > im->size()) return false;
                     decltype(value) old;
                     std::memcpy(&old, im->data() + at, sizeof old);
                     if (std::memcmp(&old, &value, sizeof value) == 0) return false;
                     setAt(im, at, value);
                     return true;
                   }});
  };
  for (size_t k = 0; k < spans.size(); k++) {
    const ItemSpan& s = spans[k];
    const std::string p = s.path;
    for (uint16_t v : {0, 1, 4, 16, 0xFFFF}) raw(p + " kind=" + std::to_string(v), s.at, (uint16_t)v);
    const uint16_t nl = getAt<uint16_t>(image, s.at + 2);
    for (uint16_t v : {(uint16_t)0, (uint16_t)(nl + 1), (uint16_t)(nl - 1), (uint16_t)0xFFFF})
      raw(p + " namelength=" + std::to_string(v), s.at + 2, v);
    for (int32_t v : {0, -1, 2, INT_MAX}) raw(p + " index=" + std::to_string(v), s.at + 4, v);
    for (uint64_t v : {(uint64_t)0, (uint64_t)s.length - 1, (uint64_t)s.length + 1, ~(uint64_t)0})
      raw(p + " length=" + std::to_string(v), s.at + 16, v);
    if (s.kind != QOR_ITEM_RECORD) {
      const uint32_t count = getAt<uint32_t>(image, s.content);
      for (uint32_t v : {0u, count - 1, count + 1, 0xFFFFFFFFu})
        raw(p + " children=" + std::to_string(v), s.content, v);
    } else {
      for (size_t o = 0; o < s.length; o += stride) {
        const size_t at = s.content + o;
        const std::string q = p + " @" + std::to_string(o);
        if (o + 4 <= s.length) {
          const int32_t v0 = getAt<int32_t>(image, at);
          for (int32_t v : {0, 1, -1, 2, 65536, INT_MAX, INT_MIN}) raw(q + " i=" + std::to_string(v), at, v);
          if (v0 != INT_MAX) raw(q + " i+1", at, v0 + 1);
          if (v0 != INT_MIN) raw(q + " i-1", at, v0 - 1);
        }
        if (o + 8 <= s.length) {
          for (double v : {0.0, -1.0, 1e300, std::nan("")}) {
            char text[32];
            std::snprintf(text, sizeof text, " d=%g", v);
            raw(q + text, at, v);
          }
          raw(q + " l=-1", at, (int64_t)-1);
          raw(q + " l=2^32", at, (int64_t)1 << 32);
        }
        const uint8_t b0 = image[at];
        for (uint8_t v : {(uint8_t)0, (uint8_t)0xFF, (uint8_t)(b0 + 1)}) raw(q + " b=" + std::to_string(v), at, v);
      }
    }
    // Changes of the tree: an item removed, a record cut short or lengthened.
    auto tree = [&](std::string what, std::function<bool(ItemNode*, ItemNode*)> edit) {
      out.push_back({p + " " + what, [k, edit, image](std::vector<uint8_t>* im) {
                       std::unique_ptr<ItemNode> root;
                       std::vector<uint8_t> tag;
                       if (qor::host::decodeItemStore(image, &root, &tag) != 0) return false;
                       std::vector<ItemSpan> sp;
                       walk(image, kHeaderBytes, "", &sp);
                       ItemNode* parent = nullptr;
                       ItemNode* n = nodeAt(root.get(), sp, k, &parent);
                       if (!n || !edit(n, parent)) return false;
                       *im = qor::host::encodeItemStore(*root, tag);
                       return true;
                     }});
    };
    if (k > 0)
      tree("removed", [](ItemNode* n, ItemNode* parent) {
        if (!parent) return false;
        for (auto it = parent->children.begin(); it != parent->children.end(); ++it)
          if (it->get() == n) {
            parent->children.erase(it);
            return true;
          }
        return false;
      });
    if (s.kind == QOR_ITEM_RECORD) {
      tree("emptied", [](ItemNode* n, ItemNode*) {
        if (n->bytes.empty()) return false;
        n->bytes.clear();
        return true;
      });
      tree("halved", [](ItemNode* n, ItemNode*) {
        if (n->bytes.size() < 2) return false;
        n->bytes.resize(n->bytes.size() / 2);
        return true;
      });
      tree("less one byte", [](ItemNode* n, ItemNode*) {
        if (n->bytes.empty()) return false;
        n->bytes.pop_back();
        return true;
      });
      tree("eight bytes more", [](ItemNode* n, ItemNode*) {
        n->bytes.resize(n->bytes.size() + 8, 0xFF);
        return true;
      });
    }
  }
  return out;
}

struct Outcome {
  int status = 0;       // exit status, or 128 + signal
  bool signaled = false, hung = false, internal = false;
  long maxRssKB = 0;
  double seconds = 0;
};

bool readFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), {});
  return true;
}
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

Outcome runOne(const std::string& qor, const std::string& program, const std::string& dir, int timeout, long memoryMB) {
  Outcome o;
  const std::string log = dir + "/log.txt";
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_WRONLY);
    if (fd >= 0) dup2(fd, 2);
    if (null >= 0) dup2(null, 1);
    setpgid(0, 0);
    if (memoryMB > 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = (rlim_t)memoryMB << 20;
      setrlimit(RLIMIT_AS, &limit);
    }
    const std::string out = dir + "/o";
    execl(qor.c_str(), qor.c_str(), program.c_str(), "--data", dir.c_str(), "--out", out.c_str(), "--no-graphics",
          (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  for (;;) {
    pid_t r = wait4(pid, &status, WNOHANG, &ru);
    if (r == pid) break;
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (t > timeout) {
      o.hung = true;
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &ru);
      break;
    }
    usleep(2000);
  }
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.maxRssKB = ru.ru_maxrss;
  if (!o.hung && WIFSIGNALED(status)) {
    o.signaled = true;
    o.status = 128 + WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    o.status = WEXITSTATUS(status);
  }
  std::vector<uint8_t> text;
  if (readFile(log, &text)) {
    const std::string s(text.begin(), text.end());
    o.internal = s.find("Internal error") != std::string::npos || s.find("runtime error") != std::string::npos ||
                 s.find("AddressSanitizer") != std::string::npos;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string store, program, qor, findings = "sweep-findings";
  int jobs = 4, timeout = 30;
  size_t stride = 1;
  long memoryMB = 0, only = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--store") store = v;
    else if (a == "--program") program = v;
    else if (a == "--qor") qor = v;
    else if (a == "--jobs") jobs = std::max(1, std::atoi(v.c_str()));
    else if (a == "--timeout") timeout = std::max(1, std::atoi(v.c_str()));
    else if (a == "--findings") findings = v;
    else if (a == "--stride") stride = (size_t)std::max(1, std::atoi(v.c_str()));
    else if (a == "--memory") memoryMB = std::atol(v.c_str());
    else if (a == "--case") only = std::atol(v.c_str());
    else {
      std::fprintf(stderr, "store-sweep: unknown option %s\n", a.c_str());
      return 64;
    }
  }
  if (store.empty() || program.empty()) {
    std::fprintf(stderr, "usage: store-sweep --store FILE.qis --program RESTORE.qor [--qor PATH] [--jobs N]\n");
    return 64;
  }
  if (qor.empty()) {
    std::string self = argv[0];
    const size_t slash = self.rfind('/');
    qor = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/qor";
  }
  char* real = realpath(program.c_str(), nullptr);
  if (real) {
    program = real;
    std::free(real);
  }
  std::vector<uint8_t> image;
  std::unique_ptr<ItemNode> root;
  std::vector<uint8_t> tag;
  if (!readFile(store, &image) || qor::host::decodeItemStore(image, &root, &tag) != 0) {
    std::fprintf(stderr, "store-sweep: %s is not a whole store\n", store.c_str());
    return 2;
  }
  std::string member = store.substr(store.rfind('/') == std::string::npos ? 0 : store.rfind('/') + 1);
  member = member.substr(0, member.rfind('.'));
  const std::vector<Change> changes = changesOf(image, stride);
  mkdir(findings.c_str(), 0755);
  if (only >= 0) {
    if ((size_t)only >= changes.size()) return 64;
    std::vector<uint8_t> im = image;
    if (!changes[(size_t)only].apply(&im)) {
      std::printf("case %ld (%s) changes nothing\n", only, changes[(size_t)only].what.c_str());
      return 0;
    }
    qor::host::sealItemStore(&im);
    const std::string path = findings + "/" + member + ".qis";
    if (!writeFile(path, im)) return 2;
    std::printf("case %ld: %s\nwritten to %s\n", only, changes[(size_t)only].what.c_str(), path.c_str());
    return 0;
  }

  // Workers take every jobs-th change and write one line per case to a file
  // of their own.
  std::vector<pid_t> workers;
  auto resultsOf = [&](int w) { return findings + "/worker" + std::to_string(w) + ".tsv"; };
  for (int w = 0; w < jobs; w++) {
    pid_t pid = fork();
    if (pid == 0) {
      char pattern[] = "/tmp/store-sweep-XXXXXX";
      const char* dir = mkdtemp(pattern);
      if (!dir) _exit(2);
      mkdir((std::string(dir) + "/o").c_str(), 0755);
      std::FILE* out = std::fopen(resultsOf(w).c_str(), "w");
      if (!out) _exit(2);
      for (size_t c = (size_t)w; c < changes.size(); c += (size_t)jobs) {
        std::vector<uint8_t> im = image;
        if (!changes[c].apply(&im)) continue;
        qor::host::sealItemStore(&im);
        const std::string path = std::string(dir) + "/" + member + ".qis";
        if (!writeFile(path, im)) _exit(2);
        Outcome o = runOne(qor, program, dir, timeout, memoryMB);
        const bool bad = o.signaled || o.hung || o.internal || o.status > 2;
        if (bad) writeFile(findings + "/case" + std::to_string(c) + ".qis", im);
        std::fprintf(out, "%zu\t%d\t%d\t%d\t%d\t%ld\t%.3f\n", c, o.status, (int)o.signaled, (int)o.hung,
                     (int)o.internal, o.maxRssKB, o.seconds);
        std::fflush(out);
      }
      std::fclose(out);
      std::string rm = std::string("rm -rf ") + dir;
      if (std::system(rm.c_str()) != 0) _exit(1);
      _exit(0);
    }
    workers.push_back(pid);
  }
  for (pid_t p : workers) waitpid(p, nullptr, 0);
  std::map<int, long> byStatus;
  long cases = 0, signals = 0, hangs = 0, internals = 0, maxRss = 0;
  size_t maxRssCase = 0;
  double slowest = 0;
  size_t slowestCase = 0;
  std::FILE* list = std::fopen((findings + "/cases.txt").c_str(), "w");
  for (int w = 0; w < jobs; w++) {
    std::FILE* in = std::fopen(resultsOf(w).c_str(), "r");
    char line[512];
    while (in && std::fgets(line, sizeof line, in)) {
      size_t c;
      int status, sig, hung, internal;
      long rss;
      double secs;
      if (std::sscanf(line, "%zu\t%d\t%d\t%d\t%d\t%ld\t%lf", &c, &status, &sig, &hung, &internal, &rss, &secs) != 7)
        continue;
      cases++;
      byStatus[status]++;
      signals += sig;
      hangs += hung;
      internals += internal;
      if (rss > maxRss) maxRss = rss, maxRssCase = c;
      if (secs > slowest) slowest = secs, slowestCase = c;
      if ((sig || hung || internal || status > 2) && list)
        std::fprintf(list, "case%zu\t%s\tstatus %d%s%s%s\n", c, changes[c].what.c_str(), status, sig ? " signal" : "",
                     hung ? " hang" : "", internal ? " internal error" : "");
    }
    if (in) std::fclose(in);
    std::remove(resultsOf(w).c_str());
  }
  if (list) std::fclose(list);
  std::printf("store-sweep: %ld changes of %s (%zu bytes)\n", cases, store.c_str(), image.size());
  for (auto& [s, n] : byStatus) std::printf("  exit %d: %ld\n", s, n);
  std::printf("  signals %ld, hangs %ld, internal errors %ld\n", signals, hangs, internals);
  std::printf("  largest memory %ld KB (%s)\n", maxRss, cases ? changes[maxRssCase].what.c_str() : "-");
  std::printf("  slowest %.2f s (%s)\n", slowest, cases ? changes[slowestCase].what.c_str() : "-");
  return signals || hangs || internals ? 1 : 0;
}
