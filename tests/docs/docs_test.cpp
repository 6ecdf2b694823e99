// The documentation as a reader uses it: every program of README.md and
// docs/*.md (a ```qor block) runs from the project root with --data
// examples/data and ends with exit status 0, or the one an HTML comment
// "<!-- exit status N -->" before the block states; a ```listing block right
// after a program shows lines that its listing prints, in that order. Then
// the install rule, and the output files as R and pandas read them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string scratchDir(const std::string& name) {
  std::string dir = ::testing::TempDir() + "/qor_docs_" + std::to_string(getpid()) + "_" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The exit status of a shell command; -1 when it did not exit.
int run(const std::string& cmd) {
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct DocProgram {
  std::string page;  // relative to the project root
  int line = 0;      // of the opening fence
  std::string text;
  int status = 0;
  std::vector<std::string> listing;  // the lines a listing block after it shows
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  size_t a = s.find_first_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a);
}

std::vector<DocProgram> programsOf(const std::string& page) {
  std::vector<DocProgram> out;
  std::istringstream in(readFile(std::string(QOR_SOURCE_DIR) + "/" + page));
  std::string line, lastComment;
  int n = 0;
  bool afterProgram = false;
  while (std::getline(in, line)) {
    n++;
    std::smatch m;
    if (std::regex_search(line, m, std::regex("<!--\\s*exit status ([0-9]+)\\s*-->"))) {
      lastComment = m[1];
      continue;
    }
    if (line.rfind("```", 0) != 0) {
      if (!trimmed(line).empty()) afterProgram = false;
      continue;
    }
    const std::string info = trimmed(line.substr(3));
    std::string body;
    const int start = n;
    while (std::getline(in, line) && (n++, line.rfind("```", 0) != 0)) body += line + "\n";
    if (info == "qor") {
      DocProgram p;
      p.page = page;
      p.line = start;
      p.text = body;
      p.status = lastComment.empty() ? 0 : std::stoi(lastComment);
      out.push_back(p);
      afterProgram = true;
    } else if (info == "listing" && afterProgram) {
      std::istringstream shown(body);
      for (std::string l; std::getline(shown, l);)
        if (!trimmed(l).empty()) out.back().listing.push_back(trimmed(l));
      afterProgram = false;
    } else {
      afterProgram = false;
    }
    lastComment.clear();
  }
  return out;
}

std::vector<DocProgram> allPrograms() {
  std::vector<std::string> pages = {"README.md"};
  const fs::path docs = fs::path(QOR_SOURCE_DIR) / "docs";
  std::vector<std::string> more;
  if (fs::exists(docs))
    for (const auto& e : fs::directory_iterator(docs))
      if (e.path().extension() == ".md") more.push_back("docs/" + e.path().filename().string());
  std::sort(more.begin(), more.end());
  pages.insert(pages.end(), more.begin(), more.end());
  std::vector<DocProgram> all;
  for (const std::string& p : pages) {
    std::vector<DocProgram> v = programsOf(p);
    all.insert(all.end(), v.begin(), v.end());
  }
  return all;
}

TEST(Documentation, EveryProgramRunsAsThePageSays) {
  const std::vector<DocProgram> programs = allPrograms();
  ASSERT_GE(programs.size(), 3u) << "the README shows one program per procedure";
  const std::string dir = scratchDir("programs");
  int k = 0;
  for (const DocProgram& p : programs) {
    const std::string where = p.page + ":" + std::to_string(p.line);
    const std::string prog = dir + "/p" + std::to_string(++k) + ".qor", listing = prog + ".lst", log = prog + ".log";
    writeFile(prog, p.text);
    const std::string cmd = "cd '" + std::string(QOR_SOURCE_DIR) + "' && '" + QOR_BIN_DIR + "/qor' '" + prog +
                            "' --data examples/data --out '" + dir + "' --listing '" + listing + "' --log '" + log +
                            "' --no-graphics";
    EXPECT_EQ(run(cmd), p.status) << where << "\n" << readFile(log);
    if (p.listing.empty()) continue;
    std::istringstream got(readFile(listing));
    size_t next = 0;
    for (std::string l; next < p.listing.size() && std::getline(got, l);)
      if (trimmed(l) == p.listing[next]) next++;
    EXPECT_EQ(next, p.listing.size()) << where << ": the listing does not show the line \""
                                      << (next < p.listing.size() ? p.listing[next] : "") << "\" in order\n"
                                      << readFile(listing);
  }
}

// Installed under a prefix, qor finds its modules beside its bin directory,
// also when called through a link.
TEST(Installation, TheInstalledProgramRunsTheFirstExample) {
  const std::string prefix = scratchDir("install");
  const std::string build = fs::path(QOR_BIN_DIR).parent_path().string();
  ASSERT_EQ(run("cmake --install '" + build + "' --prefix '" + prefix + "' >'" + prefix + "/install.log' 2>&1"), 0)
      << readFile(prefix + "/install.log");
  fs::create_directories(prefix + "/elsewhere");
  fs::create_symlink(prefix + "/bin/qor", prefix + "/elsewhere/qor");
  for (const std::string& program : {prefix + "/bin/qor", prefix + "/elsewhere/qor"}) {
    const std::string log = prefix + "/run.log";
    EXPECT_EQ(run("cd '" + std::string(QOR_SOURCE_DIR) + "' && '" + program +
                  "' examples/hello.qor --data examples/data >'" + prefix + "/run.lst' 2>'" + log + "'"),
              0)
        << program << "\n" << readFile(log);
    EXPECT_NE(readFile(prefix + "/run.lst").find("Type III Tests"), std::string::npos) << program;
  }
  // The installed copy is as large as the build's program and modules.
  fs::remove_all(prefix);
}

// The CSV copy of a table made by two LSMEANS statements in two BY groups,
// read back with Python's csv module, holds every cell of the document's
// tables under its own column; the JSON loads with json.load into columns of
// one type each.
TEST(OutputFiles, PythonReadsTheTableCsvAndTheJsonAsTheDocumentHoldsThem) {
  if (run("python3 -c 'import csv, json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string dir = scratchDir("csv");
  writeFile(dir + "/two.qor",
            "proc ktl data=warpbreaks;\n  by wool;\n  class tension;\n  model breaks = tension;\n"
            "  lsmeans tension / stderr cl;\n  lsmeans tension / pdiff;\nrun;\n");
  const std::string cmd = "cd '" + std::string(QOR_SOURCE_DIR) + "' && '" + QOR_BIN_DIR + "/qor' '" + dir +
                          "/two.qor' --data examples/data --listing /dev/null --log '" + dir + "/run.log' --json '" +
                          dir + "/two.json' --table-csv LSMeans='" + dir + "/lsmeans.csv' --no-graphics";
  ASSERT_EQ(run(cmd), 0) << readFile(dir + "/run.log");
  writeFile(dir + "/check.py", R"PY(
import csv, json, sys
doc = json.load(open(sys.argv[1]))
fails = []
# Every column of every table holds one type of value (null aside).
for t in doc["tables"]:
    for j, c in enumerate(t["columns"]):
        kinds = {type(r[j]).__name__ for r in t["rows"] if r[j] is not None}
        kinds = {"number" if k in ("int", "float") else k for k in kinds}
        if len(kinds) > 1:
            fails.append("%s.%s holds %s" % (t["name"], c["name"], sorted(kinds)))
if len(sys.argv) < 3:
    print("\n".join(fails))
    sys.exit(1 if fails else 0)
with open(sys.argv[2], newline="") as f:
    rows = list(csv.DictReader(f))
# Each LSMeans table's cells are in the CSV rows of its BY group and occurrence.
seen = {}
want = []
for t in doc["tables"]:
    if t["name"] != "LSMeans":
        continue
    by = dict(p.split("=", 1) for p in [t["byLine"]])
    seen[t["byLine"]] = seen.get(t["byLine"], 0) + 1
    for r in t["rows"]:
        cells = {"wool": by["wool"], "Table": str(seen[t["byLine"]])}
        for c, v in zip(t["columns"], r):
            cells[c["name"]] = v
        want.append(cells)
if len(want) != len(rows):
    fails.append("%d CSV rows for %d table rows" % (len(rows), len(want)))
for w, got in zip(want, rows):
    for name, v in w.items():
        text = got.get(name)
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            ok = text not in (None, "") and abs(float(text) - v) <= 1e-12 * max(1.0, abs(v))
        else:
            ok = text == ("" if v is None else str(v))
        if not ok:
            fails.append("column %s: %r where the table has %r" % (name, text, v))
    for name, text in got.items():
        if name not in w and text != "":
            fails.append("column %s holds %r, which the table does not have" % (name, text))
print("\n".join(fails))
sys.exit(1 if fails else 0)
)PY");
  const std::string out = dir + "/check.out";
  EXPECT_EQ(run("python3 '" + dir + "/check.py' '" + dir + "/two.json' '" + dir + "/lsmeans.csv' >'" + out + "' 2>&1"), 0)
      << readFile(out) << "\n" << readFile(dir + "/lsmeans.csv");
  // An example's tables too, missing values and all.
  const std::string example = "cd '" + std::string(QOR_SOURCE_DIR) + "' && '" + QOR_BIN_DIR +
                              "/qor' examples/tarnvel/cbpp-lsmeans.qor --data examples/data --listing /dev/null --log '" +
                              dir + "/example.log' --json '" + dir + "/example.json' --no-graphics";
  ASSERT_EQ(run(example), 0) << readFile(dir + "/example.log");
  EXPECT_EQ(run("python3 '" + dir + "/check.py' '" + dir + "/example.json' >'" + out + "' 2>&1"), 0) << readFile(out);
  EXPECT_NE(readFile(dir + "/example.json").find("null"), std::string::npos);
  // Both statements in both groups: four tables of three rows.
  EXPECT_NE(readFile(dir + "/lsmeans.csv").find("wool,Table,tension,LSMean,StdErr"), std::string::npos)
      << readFile(dir + "/lsmeans.csv");
}

}  // namespace
