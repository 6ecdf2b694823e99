// Statement dispatch on hand-built statement lists: source or grouped order,
// a kind that returned 5 is not run again, statements of the procedure's own
// and refused kinds, the seed of the step, the graphics checks.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../output/vep_fixture.h"

#include "core/osk_service.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/parsed_effect.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/step_parse.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

struct Statement {
  std::string keyword;
  bool forService = true;
  std::vector<int> flags{};
  int seedSlot = -1;    // a slot holding a seed value
  double seed = 0;
  int adjustList = -1;  // a list slot whose first code is -5
};

// The nodes of a statement list, as the host parser leaves them.
struct StatementList {
  std::vector<ParsedStatement> nodes;
  std::vector<std::vector<OptionSlot>> slots;
  std::vector<int32_t> simulate{-5};
  EffectSpec unknown{};
  char unknownName[8] = "nosuch";
  EffectSpec* unknownList[1] = {&unknown};
  explicit StatementList(const std::vector<Statement>& list) : nodes(list.size()), slots(list.size()) {
    for (size_t i = 0; i < list.size(); i++) {
      ParsedStatement& n = nodes[i];
      std::memset(&n, 0, sizeof n);
      std::memset(n.keyword, ' ', sizeof n.keyword);
      std::memcpy(n.keyword, list[i].keyword.data(), list[i].keyword.size());
      for (int f : list[i].flags) n.flags[f / 8] |= (uint8_t)(0x80 >> (f % 8));
      slots[i].assign(41, OptionSlot{});
      for (OptionSlot& s : slots[i]) std::memset(&s, 0, sizeof s);
      if (list[i].forService) {
        slots[i][1].present = slots[i][1].kind = 1;
        slots[i][1].form = QOR_SLOT_NUMBER;
        slots[i][1].value = QOR_POSTFIT_MARK;
      }
      if (list[i].keyword == "ESTIMATE") {
        unknown.name = unknownName;
        unknown.nameLength = 6;
        OptionSlot& e = slots[i][6];
        e.present = QOR_LIST_EFFECTS;
        e.kind = 1;
        e.isList = 1;
        e.list.count = 1;
        e.items = unknownList;
      }
      if (list[i].seedSlot >= 0) {
        slots[i][list[i].seedSlot].present = slots[i][list[i].seedSlot].kind = 1;
        slots[i][list[i].seedSlot].form = QOR_SLOT_NUMBER;
        slots[i][list[i].seedSlot].value = list[i].seed;
      }
      if (list[i].adjustList >= 0) {
        OptionSlot& a = slots[i][list[i].adjustList];
        a.present = 1;
        a.isList = 1;
        a.list.count = 1;
        a.items = simulate.data();
      }
      n.slots = slots[i].data();
      n.slotCount = 41;
      n.next = i + 1 < list.size() ? &nodes[i + 1] : nullptr;
    }
  }
};

struct Fixture {
  LevelizeEffect effects[2];
  LevelizeModel model;
  LevelizeHandle handle;
  OskContext b;
  double estimates[2] = {1, 2};
  double cov[3] = {1, 0, 1};
  Fixture() {
    std::memset(effects, 0, sizeof effects);
    std::memset(&model, 0, sizeof model);
    std::memset(&handle, 0, sizeof handle);
    std::memset(&b, 0, sizeof b);
    model.columnCount = 2;
    model.effectCount = 2;
    model.effects = effects;
    handle.model = &model;
    EXPECT_EQ(oskEntry(&b), 0);
    b.stores->model = &handle;
    b.stores->fitStats->stats[4] = 10;
    zoskreg(&b, OSK_PARAMETERS, estimates, 0);
    zoskreg(&b, OSK_COVARIANCE, cov, 0);
  }
};

// The statements whose stand-in ran, in order; ESTIMATE, LSMEANS,
// LSMESTIMATE, TEST, SCORE and CODE, which are built, say that the effect they
// name is not in the fixture's model, that it has no effect with LS-means,
// that no one effect is named, that the fixture has no H for type 3 tests,
// that there is no data to score, or that the model has no response.
std::vector<std::string> ran() {
  std::vector<std::string> out;
  for (const auto& e : qortest::logEntries())
    if (e.catalog == 505 && e.number == 990 && !e.args.empty()) out.push_back(e.args.back());
    else if (e.catalog == 505 && e.number == 74 && !e.args.empty()) out.push_back(e.args.back());
    else if (e.catalog == 505 && e.number == 78) out.push_back("LSMEANS");
    else if (e.catalog == 505 && e.number == 243) out.push_back("LSMESTIMATE");
    else if (e.catalog == 505 && e.number == 719) out.push_back("TEST");
    else if (e.catalog == 505 && e.number == 372) out.push_back("SCORE");  // no DATA= and no model data
    else if (e.catalog == 505 && e.number == 926) out.push_back("CODE");   // the fixture's model has no response
  return out;
}

int countOf(int catalog, int number) {
  int n = 0;
  for (const auto& e : qortest::logEntries()) n += e.catalog == catalog && e.number == number;
  return n;
}

void runList(const std::vector<Statement>& list, const std::function<void(OskContext&)>& setUp,
             const std::function<void(OskContext&)>& check) {
  qortest::clearLog();
  qortest::runInStep([&] {
    StatementList nodes(list);
    qorGcb()->task->statementList = &nodes.nodes[0];
    Fixture f;
    setUp(f.b);
    zoskstm(&f.b, nullptr);
    check(f.b);
    qorGcb()->task->statementList = nullptr;
    oskTerminate(&f.b, 1);
  });
}

TEST(OskDispatch, StatementsRunInSourceOrGroupedOrder) {
  struct Case {
    const char* what;
    int grouped;
    std::vector<Statement> list;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"grouped", 1, {{"ESTIMATE"}, {"TEST"}, {"LSMEANS"}, {"CODE"}, {"SCORE"}},
       {"TEST", "LSMEANS", "ESTIMATE", "SCORE", "CODE"}},
      {"source order", 0, {{"ESTIMATE"}, {"TEST"}, {"LSMEANS"}, {"CODE"}, {"SCORE"}},
       {"ESTIMATE", "TEST", "LSMEANS", "CODE", "SCORE"}},
      {"a kind after a 5", 0, {{"TEST"}, {"SCORE"}, {"TEST"}, {"TEST"}}, {"TEST", "SCORE"}},
      {"the same grouped", 1, {{"CODE"}, {"SCORE"}, {"CODE"}}, {"SCORE", "CODE", "CODE"}},
      {"the procedure's own statement", 0, {{"TEST", false, {}}, {"SCORE"}, {"CODE"}}, {"SCORE", "CODE"}},
      {"an unknown name", 1, {{"CONTRAST"}, {"SCORE"}}, {"SCORE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runList(c.list, [&](OskContext& b) { b.groupByStatement = (int16_t)c.grouped; },
            [&](OskContext& b) { EXPECT_GE(b.highestReturnCode, 4); });
    EXPECT_EQ(ran(), c.expected);
  }
}

// The text of a message of the service's catalog.
std::string catalogText(int number) {
  std::ifstream in(std::string(QOR_SOURCE_DIR) + "/host/catalogs/505_osk.txt");
  std::string line;
  const std::string key = std::to_string(number) + " ";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(key.size() + 2);
  return "";
}

class OskDispatchGroups : public vept::OutputTest {};

TEST_F(OskDispatchGroups, EachKindRunByNameOpensItsOutputGroup) {
  // The step's output manager, as the procedure hands it over.
  std::unique_ptr<vept::Manager> out;
  auto withManager = [&](int16_t grouped) {
    return [&, grouped](OskContext& b) {
      out = std::make_unique<vept::Manager>();
      b.groupByStatement = grouped;
      b.templatePath->outputObject = out->manager;
    };
  };
  struct Group {
    const char* name;
    int label;
  };
  // EFFECTPLOT opens a group of its own inside its kind's group.
  const Group expected[] = {{"Contents", 320}, {"Tests", 240},    {"LSMeans", 238},     {"Slices", 260},
                            {"LSMEstimates", 239}, {"Estimates", 227}, {"EffectPlots", 277}, {"EffectPlots", -538},
                            {"Code", 900}};
  runList({{"CODE"}, {"EFFECTPLOT"}, {"SCORE"}, {"ESTIMATE"}, {"ESTIMATE"}, {"LSMESTIMATE"}, {"SLICE"},
           {"LSMEANS"}, {"TEST"}, {"SHOW"}},
          withManager(1), [&](OskContext&) {
            ASSERT_EQ(doc().groups.size(), 9u);  // SCORE has none; ESTIMATE one for both
            for (size_t i = 0; i < 9; i++) {
              EXPECT_EQ(doc().groups[i].name, expected[i].name) << i;
              if (expected[i].label > 0) {
                EXPECT_EQ(doc().groups[i].label, catalogText(expected[i].label)) << expected[i].name;
              }
              EXPECT_FALSE(doc().groups[i].label.empty()) << expected[i].name;
            }
          });
  // In source order no group is opened.
  const size_t before = doc().groups.size();
  runList({{"ESTIMATE"}, {"CODE"}}, withManager(0), [&](OskContext&) { EXPECT_EQ(doc().groups.size(), before); });
}

// A posterior sample of rows over the fixture's two parameters; NaN is missing.
struct Sample {
  std::vector<std::vector<double>> rows;
  static int32_t fetch(void* data, int64_t row, double* buffer) {
    const Sample* s = static_cast<const Sample*>(data);
    if (row < 0 || row >= (int64_t)s->rows.size()) return 0;
    for (size_t j = 0; j < 2; j++) buffer[j] = s->rows[(size_t)row][j];
    return 1;
  }
};

TEST(OskDispatch, APosteriorSampleIsCountedBeforeTheStatements) {
  const double m = qorMissing();
  struct Case {
    const char* what;
    Sample sample;
    int64_t rows, usable;
    std::vector<std::string> ran;
    int noUsableRow, testRefused;
  } cases[] = {
      {"two usable rows of three", {{{1, 2}, {m, 2}, {3, 4}}}, 3, 2, {"SCORE"}, 0, 1},
      {"no usable row", {{{m, 2}, {1, m}}}, 2, 0, {}, 1, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t rows = -1, usable = -1;
    runList({{"TEST"}, {"SCORE"}, {"TEST"}},
            [&](OskContext& b) {
              b.stores->sampleFetch = Sample::fetch;
              b.stores->callbackData = &c.sample;
            },
            [&](OskContext& b) {
              const OskModelState* ms = static_cast<const OskModelState*>(b.modelState);
              ASSERT_NE(ms, nullptr);
              rows = ms->sampleRows;
              usable = ms->usableSampleRows;
              if (c.noUsableRow) { EXPECT_EQ(b.byWarning, 1); }
            });
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(usable, c.usable);
    EXPECT_EQ(ran(), c.ran);
    EXPECT_EQ(countOf(505, 278), c.noUsableRow);
    EXPECT_EQ(countOf(505, 726), c.testRefused);  // TEST cannot use the sample: once, then disabled
  }
}

TEST(OskDispatch, ARefusedKindIsReportedAndNotRun) {
  runList({{"TEST"}, {"SCORE"}}, [](OskContext& b) { b.refusedStatements = 1 << OSK_STM_TEST; },
          [](OskContext& b) { EXPECT_GE(b.highestReturnCode, 4); });
  EXPECT_EQ(ran(), (std::vector<std::string>{"SCORE"}));
  const qor::host::LogEntry* m = qortest::findMessage(505, 881);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->args.back(), "TEST");
}

TEST(OskDispatch, TheSeedIsKeptOrSettledOnce) {
  // The caller's seed stays.
  runList({{"LSMEANS", true, {}, 5, 99}}, [](OskContext& b) { b.seed = 1234; },
          [](OskContext& b) {
            EXPECT_EQ(b.seed, 1234);
            EXPECT_EQ(b.initialSeed, 1234);
          });
  EXPECT_EQ(countOf(505, 268), 0);
  // A statement's seed becomes the step's, logged and put into SYSRANDOM.
  runList({{"SLICE"}, {"LSMESTIMATE", true, {}, 5, 777}}, [](OskContext&) {},
          [](OskContext& b) {
            EXPECT_EQ(b.seed, 777);
            EXPECT_EQ(b.initialSeed, 777);
            EXPECT_EQ(b.byWarning, 1);
            double v = 0;
            Gcb* g = qorGcb();
            EXPECT_EQ(xjsymgn(xalanch(g->task), "SYSRANDOM", 9, &v, 0, 0), 0);
            EXPECT_EQ(v, 777);
          });
  ASSERT_EQ(countOf(505, 268), 1);
  EXPECT_EQ(qortest::findMessage(505, 268)->args[0], "777");
  // A simulated adjustment without a seed: one from the clock.
  runList({{"LSMEANS", true, {}, -1, 0, 11}}, [](OskContext&) {},
          [](OskContext& b) {
            EXPECT_GE(b.seed, 1);
            EXPECT_LE(b.seed, 2147483646);
          });
  EXPECT_EQ(countOf(505, 268), 1);
  // Nothing needs random numbers: no seed.
  runList({{"ESTIMATE"}, {"TEST"}}, [](OskContext&) {}, [](OskContext& b) { EXPECT_EQ(b.seed, 0); });
  EXPECT_EQ(countOf(505, 268), 0);
}

TEST(OskDispatch, GraphicsChecksWarnOnceAndSkipWhereGraphicsCannotBe) {
  // Graphics not available here: plots refused once per message, statements not run.
  runList({{"LSMEANS", true, {22}}, {"SLICE", true, {22}}, {"EFFECTPLOT"}, {"EFFECTPLOT"}, {"SCORE"}},
          [](OskContext& b) { b.noGraphicsHere = 1; }, [](OskContext&) {});
  EXPECT_EQ(countOf(210, 1102), 1);
  EXPECT_EQ(countOf(505, 624), 1);
  EXPECT_EQ(ran(), (std::vector<std::string>{"SCORE"}));
  // Graphics off: one warning for the plots, the statements run without them.
  runList({{"ESTIMATE", true, {30}}, {"LSMESTIMATE", true, {30}}},
          [](OskContext& b) {
            b.graphicsOff = 1;
            b.graphicsWanted = 1;
          },
          [](OskContext& b) {
            EXPECT_EQ(b.graphicsWanted, 0);
            EXPECT_GE(b.highestReturnCode, 4);
          });
  EXPECT_EQ(countOf(210, 1104), 1);
  EXPECT_EQ(ran(), (std::vector<std::string>{"ESTIMATE", "LSMESTIMATE"}));
  // The stored-model procedure: everything but SCORE and CODE is skipped
  // where graphics cannot be, with nothing said.
  qortest::runInStep([] {
    Fixture f;
    std::memcpy(f.b.templatePath->procedure, "DRU", 3);
    f.b.templatePath->procedureLength = 3;
    f.b.noGraphicsHere = 1;
    StatementList nodes({{"LSMEANS"}, {"SCORE"}, {"CODE"}});
    int16_t f1 = 0, f2 = 0, f3 = 0;
    EXPECT_EQ(CheckGraphics(&f.b, &nodes.nodes[0], OSK_STM_LSMEANS, &f1, &f2, &f3), 1);
    EXPECT_EQ(CheckGraphics(&f.b, &nodes.nodes[1], OSK_STM_SCORE, &f1, &f2, &f3), 0);
    EXPECT_EQ(CheckGraphics(&f.b, &nodes.nodes[2], OSK_STM_CODE, &f1, &f2, &f3), 0);
    EXPECT_EQ(f1 + f2 + f3, 0);
    oskTerminate(&f.b, 1);
  });
}

TEST(OskDispatch, NamesMatchTheirKindByPrefix) {
  qortest::runInStep([] {
    Fixture f;
    ASSERT_EQ(zlmsetp(&f.b, 0), 0);
    OskModelState* ms = static_cast<OskModelState*>(f.b.modelState);
    StatementList nodes({{"LSMESTIMATE"}});
    qorGcb()->task->statementList = &nodes.nodes[0];
    qortest::clearLog();
    EXPECT_EQ(DoThisStatement(&f.b, ms, "nosuch"), 9);
    EXPECT_EQ(DoThisStatement(&f.b, ms, ""), 0);  // an empty name is LSMEANS: none here
    EXPECT_EQ(ms->nameLength, 7);
    EXPECT_TRUE(ran().empty());
    EXPECT_EQ(DoThisStatement(&f.b, ms, "lsmest"), 11);  // rejected: the node names no effect
    EXPECT_EQ(ms->nameLength, 11);
    EXPECT_EQ(ran(), (std::vector<std::string>{"LSMESTIMATE"}));
    qorGcb()->task->statementList = nullptr;
    oskTerminate(&f.b, 1);
  });
}

TEST(OskNodeFlags, ByteBitsAndGrammarFlagsAreOneNumbering) {
  StatementList nodes({{"SLICE", true, {0, 9, 30}}});
  const ParsedStatement* n = &nodes.nodes[0];
  EXPECT_EQ(n->flags[0], 0x80);
  EXPECT_EQ(n->flags[1], 0x40);
  EXPECT_TRUE(oskNodeByteBit(n, 0, 7));  // flag 0
  EXPECT_TRUE(oskNodeByteBit(n, 1, 6));  // flag 9
  EXPECT_TRUE(oskNodeByteBit(n, 3, 1));  // flag 30: the estimate statements' plots
  EXPECT_FALSE(oskNodeByteBit(n, 0, 0));
  EXPECT_TRUE(oskNodeFlag(n, 30));
  EXPECT_FALSE(oskNodeFlag(n, 7));
}

}  // namespace
