// Store names: a member that is not a plain name, a name the system keeps for
// itself, or the library QORHELP is refused before any file is opened; and a
// write that does not complete leaves an older store of the name whole.
#include <cstdlib>

#include "core/host_services.h"
#include "qor/services/store_types.h"
#include "service_patch.h"
#include "store_fixture.h"

namespace {

const char* kFit = "proc norva data=d.oats; class Block; model yield = Block; store %s; run;";

// The OSKISTORELAST macro variable, or "(none)".
std::string lastStore() {
  std::string value = "(none)";
  qortest::runInStep([&] {
    char* text = nullptr;
    int64_t length = 0;
    if (qorh_xjsymgc(nullptr, "OSKISTORELAST", 13, &text, &length, 0, nullptr) == 0 && text) {
      value.assign(text, (size_t)length);
      std::free(text);
    }
  });
  return value;
}

// A store service whose writes fail from the n-th on.
int gWritesBeforeFailure = 0;
int gWrites = 0;
QorStatus failingXyswrit(void* item, const char* format, va_list ap) {
  if (++gWrites >= gWritesBeforeFailure) return QOR_ST_STORE_WRITE;
  return oskstore::servicePatch().host->xyswrit(item, format, ap);
}
int64_t runWithWritesFailingAt(const std::string& dir, const std::string& program, int n) {
  gWritesBeforeFailure = n;
  gWrites = 0;
  return oskstore::runHerePatched(dir, program, [](QorServiceTable* t) { t->xyswrit = failingXyswrit; });
}

std::string fitTo(const std::string& name) {
  char text[512];
  std::snprintf(text, sizeof text, kFit, name.c_str());
  return text;
}

TEST(StoreNames, RefusedMembersTouchNoFile) {
  const std::string dir = oskstore::freshDir("names");
  const std::string forty(40, 'a');
  const struct {
    const char* label;
    std::string name;
    int32_t message;
    int64_t code;
  } cases[] = {
      {"40 characters", "fits." + forty, 7, -1},  {"reserved PROFILES", "fits.profiles", 7, -1},
      {"reserved REGSTRY", "fits.regstry", 7, -1}, {"reserved TEMPLATE", "fits.template", 7, -1},
      {"help library", "qorhelp.x", 6, 3000},
  };
  for (const auto& c : cases) {
    const int64_t store = oskstore::runHere(dir, fitTo(c.name));
    EXPECT_NE(store, 0) << c.label;
    if (c.code > 0) {
      EXPECT_EQ(store, c.code) << c.label;
    }
    EXPECT_NE(qortest::findMessage(505, c.message), nullptr) << c.label;
    const int64_t restore = oskstore::runHere(dir, "proc dru restore=" + c.name + "; run;");
    EXPECT_NE(restore, 0) << c.label;
    if (c.code > 0) {
      EXPECT_EQ(restore, c.code) << c.label;
    }
    EXPECT_NE(qortest::findMessage(505, c.message), nullptr) << c.label;
  }
  // Separators and ".." do not even make a name.
  for (const char* name : {"fits..x", "fits./x", "fits.a/b"}) {
    EXPECT_NE(oskstore::runHere(dir, fitTo(name)), 0) << name;
    EXPECT_NE(oskstore::runHere(dir, std::string("proc dru restore=") + name + "; run;"), 0) << name;
  }
  EXPECT_TRUE(oskstore::filesIn(dir).empty());
  // Names the rules allow.
  for (const char* name : {"fits.profil", "fits.regstry1"}) {
    EXPECT_EQ(oskstore::runHere(dir, fitTo(name)), 0) << name;
  }
  EXPECT_EQ(oskstore::filesIn(dir), (std::vector<std::string>{"profil.qis", "regstry1.qis"}));
}

TEST(StoreWrite, AStepThatFailsLeavesTheOlderStoreWhole) {
  const std::string dir = oskstore::freshDir("older");
  ASSERT_EQ(oskstore::runHere(dir, fitTo("fits.kept")), 0);
  EXPECT_EQ(lastStore(), "FITS.KEPT");
  const std::vector<uint8_t> before = oskstore::readBytes(dir + "/kept.qis");
  ASSERT_FALSE(before.empty());
  // The store is created, then the step ends for want of a MODEL statement:
  // no store was written, so none is named the last one.
  EXPECT_NE(oskstore::runHere(dir, "proc norva data=d.oats; class Block; store fits.kept; run;"), 0);
  EXPECT_EQ(lastStore(), "(none)");
  EXPECT_EQ(oskstore::readBytes(dir + "/kept.qis"), before);
  EXPECT_EQ(oskstore::filesIn(dir), (std::vector<std::string>{"kept.qis"}));
  // A directory where the store would go: nothing is written, nothing is left.
  ASSERT_EQ(::mkdir((dir + "/dirstore.qis").c_str(), 0755), 0);
  EXPECT_NE(oskstore::runHere(dir, fitTo("fits.dirstore")), 0);
  EXPECT_EQ(oskstore::filesIn(dir), (std::vector<std::string>{"dirstore.qis", "kept.qis"}));
}

// The service fails a write part way through the store, at points from the
// first record to the last ones: the step fails with a numbered message, no
// file is left beside the older store, which stays whole and restores.
TEST(StoreWrite, AWriteThatFailsPartWayLeavesTheOlderStoreReadable) {
  const std::string dir = oskstore::freshDir("failing");
  ASSERT_EQ(oskstore::runHere(dir, fitTo("fits.kept")), 0);
  const std::vector<uint8_t> before = oskstore::readBytes(dir + "/kept.qis");
  ASSERT_FALSE(before.empty());
  // The writes one store takes, counted through the same fixture.
  ASSERT_EQ(runWithWritesFailingAt(dir, fitTo("fits.counted"), 1 << 30), 0);
  const int total = gWrites;
  ASSERT_GT(total, 20);
  std::remove((dir + "/counted.qis").c_str());
  for (int n : {1, 2, 5, total / 4, total / 2, total - 3, total - 1, total}) {
    SCOPED_TRACE(n);
    EXPECT_GE(runWithWritesFailingAt(dir, fitTo("fits.kept"), n), 4);
    bool numberedError = false;
    for (const auto& e : qortest::logEntries())
      numberedError = numberedError || (e.kind == qor::host::LogEntry::Error && e.catalog > 0);
    EXPECT_TRUE(numberedError);
    EXPECT_EQ(oskstore::readBytes(dir + "/kept.qis"), before);
    EXPECT_EQ(oskstore::filesIn(dir), (std::vector<std::string>{"kept.qis"}));
  }
  EXPECT_EQ(oskstore::runHere(dir, "proc dru restore=fits.kept; run;"), 0);
}

// A store that cannot be written out at its close (the file size limit of
// the process stands for a full disk): the step fails, names no store, and
// leaves no temporary file beside the older store, which stays whole.
TEST(StoreWrite, AStoreThatCannotBeWrittenOutLeavesTheOlderOne) {
  const std::string dir = oskstore::freshDir("full");
  ASSERT_EQ(oskstore::run(dir, "proc norva data=oats; class Block; model yield = Block; store fits.kept; run;").exitCode,
            0);
  const std::vector<uint8_t> before = oskstore::readBytes(dir + "/kept.qis");
  ASSERT_FALSE(before.empty());
  // The split-plot fit makes a store of more than 64 KB (checked below).
  std::ofstream(dir + "/q.qor") << "libname fits '" << dir << "';\n"
                                << std::string(oskstore::kOatsFit).replace(std::string(oskstore::kOatsFit).find("oatsfit"), 7, "kept")
                                << "\n";
  // 64 blocks (of 512 or 1024 bytes): the utility files and the log fit, the
  // store does not.
  const std::string cmd = "sh -c \"trap '' XFSZ; ulimit -f 64; exec " + std::string(QOR_BIN_DIR) + "/qor " + dir +
                          "/q.qor --data " + qortest::sharedPath("data") + " --out " + dir + " --log " + dir +
                          "/q.log\" >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  const std::string log = qortest::readFile(dir + "/q.log");
  EXPECT_FALSE(oskstore::logHas(log, "wrote the complete item store")) << log;
  EXPECT_TRUE(oskstore::logHas(log, "left the item store FITS.KEPT incomplete")) << log;
  EXPECT_EQ(oskstore::readBytes(dir + "/kept.qis"), before);
  for (const std::string& f : oskstore::filesIn(dir)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  EXPECT_EQ(oskstore::run(dir, "proc dru restore=fits.kept; run;").exitCode, 0);
  // Without the limit the same program writes a store larger than it.
  ASSERT_EQ(std::system(("sh -c \"exec " + std::string(QOR_BIN_DIR) + "/qor " + dir + "/q.qor --data " +
                         qortest::sharedPath("data") + " --out " + dir + " --log " + dir + "/q.log\" >/dev/null 2>&1")
                            .c_str()),
            0);
  EXPECT_GT(oskstore::readBytes(dir + "/kept.qis").size(), 65536u);
}

}  // namespace
