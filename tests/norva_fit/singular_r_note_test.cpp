// A REPEATED fit whose R block is singular for one subject: the note names
// that subject.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace {

// orthodont with the age-10 row of F03 moved to age 8: two rows of that
// child share one position of the unstructured block, which is singular.
std::string DuplicatedPositionData() {
  std::ifstream in(qortest::sharedPath("data/orthodont.csv"));
  std::stringstream out;
  std::string line;
  bool moved = false;
  while (std::getline(in, line)) {
    if (!moved && line == "24,10,\"F03\",\"Female\"") {
      line = "24,8,\"F03\",\"Female\"";
      moved = true;
    }
    out << line << "\n";
  }
  EXPECT_TRUE(moved);
  const std::string path = ::testing::TempDir() + "/orthodont_dup_" + std::to_string(getpid()) + ".csv";
  std::ofstream(path) << out.str();
  return path;
}

TEST(SingularRNote, NamesTheSubjectWhoseBlockIsSingular) {
  const std::string path = DuplicatedPositionData();
  for (const char* type : {"un", "ar(1)"}) {
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + path +
                             "'; class Subject Sex age; model distance = Sex; repeated age / subject=Subject type=" +
                             type + ";";
    qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
    const qor::host::LogEntry* m = qortest::findMessage(337, 340);
    ASSERT_NE(m, nullptr) << type;
    ASSERT_EQ(m->args.size(), 3u) << type;
    EXPECT_EQ(m->args[0], "0") << type;
    EXPECT_EQ(m->args[1], "R") << type;
    EXPECT_EQ(m->args[2], "Subject 3") << type;
    EXPECT_NE(m->text.find("the R matrix of Subject 3 is not"), std::string::npos) << m->text;
  }
  std::remove(path.c_str());
}

}  // namespace
