// A CLASS variable whose binary lookup cannot be written (more levels than the
// tree walk may take steps) ends the CODE statement: ClasVars reports the
// failure and raises the return code, so no program that uses design
// variables it never sets is kept.
#include <cstdio>
#include <string>
#include <vector>

#include "core/osk_model_state.h"
#include "qor/effects/levelize_handle.h"
#include "qor/runtime/osk_bridge.h"
#include "qor_test.h"
#include "scoring_fixture.h"
#include "scoring/code_destination.h"

namespace {

TEST(ClassLookup, TreeThatCannotBeWrittenEndsTheStatement) {
  constexpr int32_t kLevels = 30000;
  int32_t rc = 0, highest = 0;
  scoretest::listingOf([&] {
    std::vector<std::string> texts((size_t)kLevels);
    std::vector<char*> levels((size_t)kLevels);
    for (int32_t k = 0; k < kLevels; k++) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "L%06d", k);
      texts[(size_t)k] = buf;
      levels[(size_t)k] = texts[(size_t)k].data();
    }
    QorVarDesc desc{};
    desc.name = "g";
    desc.nameLength = 1;
    desc.type = QOR_VAR_CHARACTER;
    desc.length = 7;
    LevelizeClassVar var{};
    var.hostVar = &desc;
    var.levelCount = kLevels;
    var.levelTexts = levels.data();
    var.formatWidth = 7;
    var.refLevel = -1;
    int32_t classIndex[1] = {0};
    LevelizeEffect effect{};
    effect.name = const_cast<char*>("g");
    effect.columnCount = kLevels;
    effect.classCount = effect.crossedCount = 1;
    effect.classVars = effect.crossed = classIndex;
    LevelizeModel m{};
    m.classCount = 1;
    m.classVars = &var;
    m.effectCount = 1;
    m.effects = &effect;
    OskModelState ms{};
    ms.levelizedModel = &m;
    ms.defaultParameterization = 1;
    OskContext b{};
    b.modelState = &ms;
    CodeLine line{};
    line.lineSize = 78;
    line.leftMargin = 1;
    line.continuation = 8;
    line.lastBreak = -1;
    int32_t used[3] = {1, 0, 1};
    CodeDestination d{};
    d.line = &line;
    d.lookup = 4;
    d.used = used;
    std::snprintf(d.skipLabel, sizeof d.skipLabel, "_SKIP_000");
    d.skipLength = 9;
    CodeRun run{};
    run.dest = &d;
    rc = ClasVars(&b, &run, 0);
    highest = b.highestReturnCode;
  });
  EXPECT_NE(rc, 0);
  EXPECT_GE(highest, 8);
}

}  // namespace
