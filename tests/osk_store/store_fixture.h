// Runs programs through the qor executable in a directory of their own, and
// reads and rewrites item-store files with the host's own file codec.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor_test.h"
#include "store/item_tree.h"

namespace oskstore {

struct Run {
  int exitCode = -1;
  std::string log;
  nlohmann::json doc;
};

// A fresh directory for the stores of one test.
inline std::string freshDir(const std::string& tag) {
  std::string dir = ::testing::TempDir() + "/osk_store_" + tag + "_XXXXXX";
  if (!mkdtemp(dir.data())) ADD_FAILURE() << "no temporary directory";
  return dir;
}

// Runs a program with the library FITS at dir and the shared data.
inline Run run(const std::string& dir, const std::string& statements) {
  const std::string program = "libname fits '" + dir + "';\n" + statements + "\n";
  const std::string file = dir + "/p.qor";
  std::ofstream(file) << program;
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + file + " --data " + qortest::sharedPath("data") +
                          " --out " + dir + " --log " + dir + "/p.log --json " + dir + "/p.json >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  Run r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.log = qortest::readFile(dir + "/p.log");
  const std::string json = qortest::readFile(dir + "/p.json");
  if (!json.empty()) r.doc = nlohmann::json::parse(json, nullptr, false);
  std::remove((dir + "/p.json").c_str());
  return r;
}

inline const char* kOatsFit =
    "proc norva data=oats; class Block Variety nitro; model yield = Variety nitro Variety*nitro / ddfm=kr; "
    "random Block Block*Variety; store fits.oatsfit / label='oats split plot'; run;";
inline const char* kRestore = "proc dru restore=fits.oatsfit; run;";

// The names in a directory, sorted.
inline std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                (std::streamsize)bytes.size());
}

struct Store {
  std::unique_ptr<qor::host::ItemNode> root;
  std::vector<uint8_t> tag;
  uint32_t status = 1;
};

inline Store decode(const std::vector<uint8_t>& image) {
  Store s;
  s.status = qor::host::decodeItemStore(image, &s.root, &s.tag);
  return s;
}

// The item at a path of names separated by "/", or null.
inline qor::host::ItemNode* find(qor::host::ItemNode* n, const std::string& path) {
  std::stringstream ss(path);
  std::string part;
  while (n && std::getline(ss, part, '/')) {
    qor::host::ItemNode* next = nullptr;
    for (auto& c : n->children)
      if (c->name == part) {
        next = c.get();
        break;
      }
    n = next;
  }
  return n;
}

template <typename T>
T at(const std::vector<uint8_t>& b, size_t offset) {
  T v{};
  if (offset + sizeof v <= b.size()) std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}
template <typename T>
void put(std::vector<uint8_t>* b, size_t offset, T v) {
  std::memcpy(b->data() + offset, &v, sizeof v);
}

// A new item of a store tree: kind 4 a directory, 16 a record of bytes.
inline std::unique_ptr<qor::host::ItemNode> node(int32_t kind, const std::string& name,
                                                 std::vector<uint8_t> bytes = {}) {
  auto n = std::make_unique<qor::host::ItemNode>();
  n->kind = kind;
  n->name = name;
  n->bytes = std::move(bytes);
  return n;
}
// A counted text record: its declared length (the text's by default), the text.
inline std::vector<uint8_t> counted(const std::string& text, int32_t declared = -1) {
  std::vector<uint8_t> b(4);
  put<int32_t>(&b, 0, declared < 0 ? (int32_t)text.size() : declared);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// A "ParmSample" record: the draw count, then each draw's values.
inline std::vector<uint8_t> parmSampleRecord(const std::vector<std::vector<double>>& draws) {
  std::vector<uint8_t> b(8);
  const int64_t n = (int64_t)draws.size();
  std::memcpy(b.data(), &n, 8);
  for (const auto& d : draws) {
    const size_t at = b.size();
    b.resize(at + 8 * d.size());
    std::memcpy(b.data() + at, d.data(), 8 * d.size());
  }
  return b;
}
// dir/from.qis with the draws added as its posterior sample, as dir/to.qis.
inline void storeWithSample(const std::string& dir, const std::string& from, const std::string& to,
                            const std::vector<std::vector<double>>& draws) {
  Store s = decode(readBytes(dir + "/" + from + ".qis"));
  s.root->children.push_back(node(16, "ParmSample", parmSampleRecord(draws)));
  writeBytes(dir + "/" + to + ".qis", qor::host::encodeItemStore(*s.root, s.tag));
}

// The rows of the first table of that name in the document.
inline std::vector<std::vector<std::string>> rowsOf(const nlohmann::json& doc, const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  if (!doc.is_object() || !doc.contains("tables")) return rows;
  for (const auto& t : doc["tables"])
    if (t["name"] == name) {
      for (const auto& r : t["rows"]) {
        std::vector<std::string> row;
        for (const auto& c : r) row.push_back(c.is_string() ? c.get<std::string>() : c.dump());
        rows.push_back(row);
      }
      break;
    }
  return rows;
}

// The value of the listing line with that description, "" when there is none.
inline std::string listed(const nlohmann::json& doc, const std::string& description) {
  for (const auto& r : rowsOf(doc, "InStoreInfo"))
    if (r.size() == 2 && r[0] == description) return r[1];
  return "";
}

inline bool logHas(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

}  // namespace oskstore

#include "core/program.h"

namespace oskstore {

// Runs a program in this test program's own session (the log keeps message
// numbers), with FITS at dir and D the shared data.
inline int64_t runHere(const std::string& dir, const std::string& statements) {
  qortest::clearLog();
  const std::string program = "libname fits '" + dir + "';\nlibname d '" + qortest::sharedPath("data") + "';\n" +
                              statements + "\n";
  return qor::host::runProgram(qortest::session(), program, "store.qor");
}

inline std::string oatsFitFrom(const std::string& data) {
  std::string s = kOatsFit;
  const std::string from = "data=oats";
  s.replace(s.find(from), from.size(), "data=" + data);
  return s;
}

}  // namespace oskstore
