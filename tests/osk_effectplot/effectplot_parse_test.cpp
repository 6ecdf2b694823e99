// EFFECTPLOT statements into plot requests, on hand-built statement nodes
// over levelized models: one table of statements with the request fields,
// messages and step exits they give (the fixed-value list included), and a
// second of the kinds chosen and the panel layouts.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../regression_graphics/zreg_levelize.h"
#include "core/session_impl.h"
#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "effectplot/effectplot.h"
#include "qor/effects/parsed_effect.h"
#include "qor/parsed_statement.h"
#include "qor/posterior/stream_variates.h"

namespace {

// A statement node in the statement's own slot numbering (slot k is node
// slot k + 2).
struct Node {
  // The slots point straight into the vectors and strings below, so a Node must outlive the parse
  // and must not be copied: a copy's s.slots would still lead to the first node's slots. The
  // statement builders therefore take a Node&.
  ParsedStatement s{};
  std::vector<OptionSlot> slots = std::vector<OptionSlot>(60);
  std::vector<std::vector<EffectSpec>> specs = std::vector<std::vector<EffectSpec>>(60);
  std::vector<std::vector<EffectSpec*>> lists = std::vector<std::vector<EffectSpec*>>(60);
  std::vector<std::vector<std::string>> names = std::vector<std::vector<std::string>>(60);
  std::vector<std::vector<const char*>> textLists = std::vector<std::vector<const char*>>(60);
  std::vector<std::vector<int32_t>> ints = std::vector<std::vector<int32_t>>(60);
  std::vector<std::vector<double>> doubles = std::vector<std::vector<double>>(60);
  // One buffer serves name(), so a node can carry one such option. A second call would change the
  // text that the first slot points at.
  std::string nameText;
  Node() {
    // The keyword is a fixed field padded with blanks and has no terminating null: ten letters are
    // laid over the blanks.
    std::memset(s.keyword, ' ', sizeof s.keyword);
    std::memcpy(s.keyword, "EFFECTPLOT", 10);
    for (OptionSlot& o : slots) std::memset(&o, 0, sizeof o);
    s.slots = slots.data();
    s.slotCount = (int32_t)slots.size();
  }
  // The shift by 2 means slot 0 is slots[2], and the 60 entries take k up to 57.
  OptionSlot& at(int k) { return slots[(size_t)k + 2]; }
  Node& flag(int k) {
    // Flags are numbered from the high bit of each byte and take k without the shift used for
    // slots. Flag 19 is byte 2, mask 0x80 >> 3 = 0x10.
    s.flags[k / 8] |= (uint8_t)(0x80 >> (k % 8));
    return *this;
  }
  Node& number(int k, double v) {
    at(k).present = at(k).kind = 1;
    at(k).value = v;
    return *this;
  }
  Node& name(int k, const char* text) {
    at(k).present = 1;
    at(k).kind = 2;
    nameText = text;
    at(k).items = (void*)nameText.c_str();
    return *this;
  }
  Node& effects(int k, std::vector<std::string> ns) {
    // The strings are stored first because each spec keeps a pointer into them. The specs then get
    // their final size before their addresses go into the list, since a later reallocation would
    // leave those addresses dangling.
    names[(size_t)k] = std::move(ns);
    specs[(size_t)k].assign(names[(size_t)k].size(), EffectSpec{});
    lists[(size_t)k].clear();
    for (size_t i = 0; i < names[(size_t)k].size(); i++) {
      specs[(size_t)k][i].name = (char*)names[(size_t)k][i].c_str();
      specs[(size_t)k][i].nameLength = (int32_t)names[(size_t)k][i].size();
      lists[(size_t)k].push_back(&specs[(size_t)k][i]);
    }
    // For a list, present holds the element type instead of 1, while kind and isList are both 1.
    // The same pattern is used by codes, values and texts.
    at(k).present = QOR_LIST_EFFECTS;
    at(k).kind = at(k).isList = 1;
    at(k).list.count = (int32_t)lists[(size_t)k].size();
    at(k).items = lists[(size_t)k].data();
    return *this;
  }
  Node& codes(int k, std::vector<int32_t> v) {
    ints[(size_t)k] = std::move(v);
    at(k).present = QOR_LIST_CODES;
    at(k).kind = at(k).isList = 1;
    at(k).list.count = (int32_t)ints[(size_t)k].size();
    at(k).items = ints[(size_t)k].data();
    return *this;
  }
  Node& values(int k, std::vector<double> v) {
    doubles[(size_t)k] = std::move(v);
    at(k).present = QOR_LIST_NUMBERS;
    at(k).kind = at(k).isList = 1;
    at(k).list.count = (int32_t)doubles[(size_t)k].size();
    at(k).items = doubles[(size_t)k].data();
    return *this;
  }
  Node& texts(int k, std::vector<std::string> v) {
    // This uses the same names[k] storage as effects(), so one slot can hold effects or texts but
    // not both.
    names[(size_t)k] = std::move(v);
    textLists[(size_t)k].clear();
    for (const std::string& t : names[(size_t)k]) textLists[(size_t)k].push_back(t.c_str());
    at(k).present = QOR_LIST_TEXTS;
    at(k).kind = at(k).isList = 1;
    at(k).list.count = (int32_t)textLists[(size_t)k].size();
    at(k).items = textLists[(size_t)k].data();
    return *this;
  }
  // AT name = one group of codes, with its numbers and texts.
  Node& at1(const std::string& var, std::vector<int32_t> cs, std::vector<double> nums = {},
            std::vector<std::string> txt = {}) {
    // For example, at1("dose", {-4, -5, -1}, {1.5}) puts the name in slot 11, the three codes in
    // slot 8, their count 3 in slot 9, the number 1.5 in slot 12 and its end 1 in slot 13, then
    // sets flag 6.
    texts(11, {var});
    // The size is taken before the move, which leaves cs empty. The same holds for nums and txt
    // below.
    const int32_t n = (int32_t)cs.size();
    codes(8, std::move(cs));
    ints[9] = {n};
    // The argument is copied into the by-value parameter before codes() replaces ints[9], so
    // passing the node's own vector works.
    codes(9, ints[9]);
    const int32_t m = (int32_t)nums.size();
    // Without numbers, slots 12 and 13 stay zeroed and read as not given, rather than as empty
    // lists. Slots 14 and 15 do the same for texts.
    if (m) values(12, std::move(nums)), ints[13] = {m}, codes(13, ints[13]);
    const int32_t t = (int32_t)txt.size();
    if (t) texts(14, std::move(txt)), ints[15] = {t}, codes(15, ints[15]);
    return flag(6);
  }
};

// The records the parser reads, around a levelized handle.
struct Parse {
  OskContext b{};
  OskStores stores{};
  OskFitStats fit{};
  OskModelState ms{};
  OskTemplatePath path{};
  ZregGraph g{};
  EffectPlotRequest r{};
  EffectPlotVars v{};
  int32_t result = -1;
  explicit Parse(LevelizeHandle* h) {
    // With the statistics and the context's alpha missing, the parser has to fall back on its own
    // defaults, such as the 0.05 expected for a statement without options.
    for (double& s : fit.stats) s = qorMissing();
    stores.fitStats = &fit;
    stores.model = h;
    b.stores = &stores;
    b.modelState = &ms;
    b.alpha = qorMissing();
    // Code 1 in both fields makes this the normal fit that the messages 616, 629 and 633 depend
    // on. The same codes are repeated in v below.
    b.distribution = b.link = 1;
    ms.parameterCount = h->model->columnCount;
    v.request = &r;
    v.levelize = h;
    v.model = h->model;
    v.graph = &g;
    v.dist = v.link = 1;
    v.responseClass = -1;
    v.allLevelCoding = 1;
    v.pool = own = xmpoolc(0, 1024, 0);
  }
  ~Parse() {
    if (v.jitterStream) zrndfre(static_cast<RandStream*>(v.jitterStream));
    // The pool is freed through own because a test may have pointed v.pool at a graph's pool in
    // the meantime.
    xmpoold(own);
  }
  // The records point at each other inside this object, and the destructor frees the pool. A copy
  // would refer to the first object's records and free the same pool twice.
  Parse(const Parse&) = delete;
  MemPool* own = nullptr;
  // The parser's result, or the code of the step exit it ended with.
  int64_t parse(ParsedStatement* s, ZregGraph* g, int32_t* result) {
    try {
      *result = efpParseStatement(&b, s, g, &v);
      // Zero means only that the parser returned. A warning does not show here but in
      // b.highestReturnCode.
      return 0;
    } catch (const qor::host::StepExit& e) {
      // The assignment above was cut short by the exception, so *result still has the caller's
      // value.
      return e.code;
    }
  }
};

const zregtest::Model kTooth{"toothgrowth", "supp", "len = supp dose", "", "", false};

struct Case {
  const char* what;
  std::function<void(Node&)> statement;
  bool restored;             // a model restored from an item store: no observations
  int64_t exit;              // the step's code: 0, or the fatal exit
  int32_t message;           // a catalog 505 message logged, or 0
  int32_t result;            // the parser's result when it returns
  // Runs while the fitted model is still alive, and only if the parser returned. Rows that expect
  // a fatal exit pass nullptr.
  std::function<void(const Parse&)> check;
};

TEST(EffectPlotParse, StatementsGiveTheirRequestFieldsMessagesAndExits) {
  // The data's smallest dose is therefore 1.25 - 0.75 = 0.5 and the largest 1.25 + 0.75 = 2.
  const double c = 1.25, h = 0.75;  // dose: midrange and half-range
  const std::vector<Case> cases = {
      {"no options", [](Node&) {}, false, 0, 0, 0,
       [](const Parse& p) {
         // The parser leaves the kind at 0 when the statement names none. The choice is made
         // afterwards by SetPlotType.
         EXPECT_EQ(p.r.plotKind, 0);
         EXPECT_EQ(p.r.alpha, 0.05);
         EXPECT_EQ(p.r.extension, -3);
         EXPECT_EQ(p.r.gridPoints, 0);
         EXPECT_EQ(p.r.clusterMode, -1);
         EXPECT_EQ(p.r.clusterGrid, 1);
         EXPECT_EQ(p.r.contourKind, 6);
         EXPECT_EQ(p.r.multiOption, -1);
         EXPECT_EQ(p.r.minAtLabelWidth, 5);
         EXPECT_EQ(p.r.maxAtLabelWidth, 256);
         EXPECT_EQ(p.r.plotByLabelWidth, 256);
         EXPECT_EQ(p.v.panelLayout, -1);
       }},
      {"fit of dose", [](Node& n) { n.number(0, 1).effects(1, {"dose"}); }, false, 0, 0, 0,
       [](const Parse& p) {
         ASSERT_NE(p.r.xEffect, nullptr);
         EXPECT_STREQ(p.r.xEffect->name, "dose");
         EXPECT_EQ(p.r.xEffect->contCount, 1);
       }},
      {"observations switch the contour kind", [](Node& n) { n.flag(19); }, false, 0, 0, 0,
       [](const Parse& p) {
         EXPECT_EQ(p.r.obsMode, 1);
         // The default of 6 seen in the first row gives way to 1 as soon as observations are
         // requested.
         EXPECT_EQ(p.r.contourKind, 1);
       }},
      {"FIT X= a CLASS variable", [](Node& n) { n.number(0, 1).effects(1, {"supp"}); }, false, 3000, 503, 0, nullptr},
      {"FIT X= no variable", [](Node& n) { n.number(0, 1).effects(1, {"nosuch"}); }, false, 3000, 625, 0, nullptr},
      {"FIT with SLICEBY=", [](Node& n) { n.number(0, 1).effects(2, {"supp"}); }, false, 3000, 505, 0, nullptr},
      {"BOX X= continuous", [](Node& n) { n.number(0, 4).effects(1, {"dose"}); }, false, 3000, 504, 0, nullptr},
      {"one variable in two lists", [](Node& n) { n.number(0, 3).effects(1, {"dose"}).effects(2, {"dose"}); }, false,
       3000, 507, 0, nullptr},
      {"CLASS PLOTBY= with values", [](Node& n) { n.effects(3, {"supp"}).values(34, {1, 2}); }, false, 3000, 630, 0,
       nullptr},
      {"all classes on X for a normal fit", [](Node& n) { n.flag(15); }, false, 3000, 629, 0, nullptr},
      {"individual probabilities for a normal fit", [](Node& n) { n.flag(13); }, false, 3000, 633, 0, nullptr},
      {"rates without an offset", [](Node& n) { n.flag(22); }, false, 3000, 616, 0, nullptr},
      {"five slice values", [](Node& n) { n.number(0, 6).effects(1, {"supp"}).effects(2, {"dose"}); }, false, 0, 0, 0,
       [&](const Parse& p) {
         ASSERT_NE(p.r.sliceEffect, nullptr);
         ASSERT_EQ(p.r.sliceEffect->levelCount, 5);
         // Five evenly spaced values from minimum to maximum: 0.5, 0.875, 1.25, 1.625 and 2.
         const double want[5] = {c - h, c - h / 2, c, c + h / 2, c + h};
         for (int i = 0; i < 5; i++) EXPECT_DOUBLE_EQ(p.r.sliceEffect->means[i], want[i]);
         EXPECT_EQ(p.r.sliceValuesOwned, 2);
       }},
      {"significance level 1", [](Node& n) { n.number(19, 1); }, false, 0, 511, 0,
       [](const Parse& p) { EXPECT_EQ(p.r.alpha, 0.9999999894632878); }},
      {"significance level 1e-9", [](Node& n) { n.number(19, 1e-9); }, false, 0, 510, 0,
       [](const Parse& p) { EXPECT_EQ(p.r.alpha, 1.053671212772351e-8); }},
      {"cluster width 0.05", [](Node& n) { n.number(44, 0.05); }, false, 0, 635, 0,
       [](const Parse& p) {
         EXPECT_EQ(p.r.clusterMode, 1);
         // A width of 0.05 is raised to 0.1 with a message, and the step code stays 0.
         EXPECT_EQ(p.r.clusterWidth, 0.1);
       }},
      {"cluster code -1", [](Node& n) { n.number(44, -1); }, false, 0, 0, 0,
       [](const Parse& p) {
         EXPECT_EQ(p.r.clusterMode, 1);
         // Here -1 is a code and not a width, so it becomes 0 without being raised to 0.1 as a
         // small width is.
         EXPECT_EQ(p.r.clusterWidth, 0);
       }},
      {"cluster grid no", [](Node& n) { n.name(52, "no"); }, false, 0, 0, 0,
       [](const Parse& p) { EXPECT_EQ(p.r.clusterGrid, 0); }},
      {"view maximum below the minimum", [](Node& n) { n.number(24, 5).number(25, 4); }, false, 0, 512, 0,
       [](const Parse& p) { EXPECT_TRUE(qorIsMissing(p.r.yMin) && qorIsMissing(p.r.yMax)); }},
      {"jitter without amounts", [](Node& n) { n.flag(19).flag(21); }, false, 0, 0, 0,
       [](const Parse& p) {
         EXPECT_EQ(p.r.jitterFactor, 0.01);
         EXPECT_EQ(p.r.jitterX, -1);
         EXPECT_EQ(p.r.jitterY, -1);
         EXPECT_NE(p.v.jitterStream, nullptr);
       }},
      {"jitter of Y only", [](Node& n) { n.flag(19).flag(21).number(37, 0.2); }, false, 0, 0, 0,
       [](const Parse& p) {
         // Giving an amount for one axis turns the other off with 0. Both stay at -1 only when
         // neither amount is given.
         EXPECT_EQ(p.r.jitterX, 0);
         EXPECT_EQ(p.r.jitterY, 0.2);
       }},
      {"observations of a stored model", [](Node& n) { n.flag(19); }, true, 4, 509, 0,
       [](const Parse& p) {
         // The request is dropped with a warning and parsing goes on: the parser returns 0 while
         // the step's code rises to 4.
         EXPECT_EQ(p.r.obsMode, 0);
         EXPECT_EQ(p.b.highestReturnCode, 4);
       }},
      {"box plot of a stored model", [](Node& n) { n.number(0, 4); }, true, 4, 607, 4, nullptr},
      // The fixed-value list.
      {"AT MIN MAX", [](Node& n) { n.at1("dose", {-3, -2}); }, false, 0, 0, 0,
       [&](const Parse& p) {
         // Entry 0 belongs to dose and entry 1 to supp, although the model names supp first.
         const EffectPlotAt& a = p.r.atValues[0];
         ASSERT_EQ(a.count, 2);
         EXPECT_DOUBLE_EQ(a.values[0], c - h);
         EXPECT_DOUBLE_EQ(a.values[1], c + h);
       }},
      {"AT MEAN MIDRANGE and a number", [](Node& n) { n.at1("DOSE", {-4, -5, -1}, {1.5}); }, false, 0, 0, 0,
       [&](const Parse& p) {
         const EffectPlotAt& a = p.r.atValues[0];
         ASSERT_EQ(a.count, 3);
         // The mean is kept as the marker -DBL_MAX, not as a number, whereas the midrange is
         // worked out at once. The upper-case DOSE shows that variable names match without regard
         // to case; level texts do not, as "vc" below ends with 520.
         EXPECT_EQ(a.values[0], -DBL_MAX);
         EXPECT_DOUBLE_EQ(a.values[1], c);
         EXPECT_EQ(a.values[2], 1.5);
       }},
      {"AT a level", [](Node& n) { n.at1("supp", {-6}, {}, {"VC"}); }, false, 0, 0, 0,
       [](const Parse& p) {
         const EffectPlotAt& a = p.r.atValues[1];
         ASSERT_EQ(a.count, 1);
         // A level is stored as its position counted from 0: OJ is 0 and VC is 1.
         EXPECT_EQ(a.values[0], 1);
       }},
      {"AT coded values", [](Node& n) { n.at1("supp", {-9, -1}, {1, 0, 0, 1}); }, false, 0, 0, 0,
       [](const Parse& p) {
         const EffectPlotAt& a = p.r.atValues[1];
         // Four numbers at a width of 2 make two points, (1, 0) and (0, 1). Three numbers cannot
         // fill whole rows and end with 606 below.
         EXPECT_EQ(a.count, 2);
         EXPECT_EQ(a.coded, 1);
         EXPECT_EQ(a.codedWidth, 2);
       }},
      {"AT a level of no case", [](Node& n) { n.at1("supp", {-6}, {}, {"vc"}); }, false, 3000, 520, 0, nullptr},
      {"AT no variable", [](Node& n) { n.at1("nosuch", {-2}); }, false, 3000, 514, 0, nullptr},
      {"AT MAX of a CLASS variable", [](Node& n) { n.at1("supp", {-2}); }, false, 3000, 518, 0, nullptr},
      {"AT ALL of a continuous variable", [](Node& n) { n.at1("dose", {-7}); }, false, 3000, 519, 0, nullptr},
      {"AT levels of a continuous variable", [](Node& n) { n.at1("dose", {-6}, {}, {"1"}); }, false, 3000, 517, 0,
       nullptr},
      {"AT coded values not filling the columns", [](Node& n) { n.at1("supp", {-9, -1}, {1, 0, 1}); }, false, 3000,
       606, 0, nullptr},
      {"AT plain numbers of a CLASS variable", [](Node& n) { n.at1("supp", {-1}, {1}); }, false, 3000, 651, 0, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Node node;
    k.statement(node);
    int32_t result = -1;
    int64_t exit = -1;
    // Messages from earlier rows would otherwise satisfy this row's search.
    qortest::clearLog();
    zregtest::WithFit(kTooth, [&](zregtest::Fitted& f) {
      Parse p(f.h);
      int dummy = 0;
      // A non-null inputStore is what marks the model as restored. The int supplies an address and
      // has no store contents.
      if (k.restored) p.stores.inputStore = &dummy;
      exit = p.parse(&node.s, &p.g, &result);
      if (exit == 0 && k.check) k.check(p);
      // After a normal return the exit column stands for the highest return code, which is how the
      // rows with 4 are matched.
      if (exit == 0) exit = p.b.highestReturnCode;
    });
    EXPECT_EQ(exit, k.exit);
    // A fatal exit leaves result at -1, so it is compared only for rows where the parser returns.
    if (k.exit < 1000) {
      EXPECT_EQ(result, k.result);
    }
    if (k.message) {
      EXPECT_NE(qortest::findMessage(505, k.message), nullptr) << k.message;
    }
  }
}

// The box plot needs observations; without a reader it cannot be drawn at all.
TEST(EffectPlotParse, BoxPlotWithoutObservationDataEndsTheStep) {
  Node node;
  node.number(0, 4);
  qortest::clearLog();
  int64_t exit = -1;
  zregtest::WithFit(kTooth, [&](zregtest::Fitted& f) {
    Parse p(f.h);
    LevelizeIterFn reader = f.h->iterInit;
    // The handle belongs to the fixture, so its reader is put back after the parse. That line is
    // reached because parse() turns the step exit into a return value.
    f.h->iterInit = nullptr;
    int32_t result = 0;
    exit = p.parse(&node.s, &p.g, &result);
    f.h->iterInit = reader;
  });
  EXPECT_EQ(exit, 1012);
  EXPECT_NE(qortest::findMessage(505, 535), nullptr);
}

struct KindCase {
  zregtest::Model model;
  std::function<void(Node&)> statement;
  int32_t kind;
  int32_t layout, rows, cols;
};

TEST(EffectPlotParse, AutomaticKindsAndPanelLayouts) {
  // Slot 0 is left out, so SetPlotType has to choose the kind from the model's effects.
  const auto none = [](Node& n) { n.flag(4).number(16, 3); };
  auto atHeights = [](int count) {
    return [count](Node& n) {
      std::vector<int32_t> cs(count, -1);
      std::vector<double> vs;
      for (int i = 0; i < count; i++) vs.push_back(65 + i);
      n.flag(4).number(0, 1).effects(1, {"Girth"}).texts(11, {"Height"}).codes(8, cs);
      // at1() is not used because it writes a single end to slot 13, giving all numbers to one
      // code. Here each -1 code takes one number, so the ends run 1, 2, up to count.
      n.ints[9] = {count};
      n.codes(9, n.ints[9]).values(12, vs);
      std::vector<int32_t> ends;
      for (int i = 1; i <= count; i++) ends.push_back(i);
      n.codes(13, ends).flag(6);
    };
  };
  // The first five rows follow the effects: one continuous gives a fit, a class with a continuous
  // a sliced fit, two continuous a contour, two classes an interaction, and a nested class a box
  // plot. The last three vary the number of heights: 6 fill a 2 by 3 panel, 7 leave two cells of a
  // 3 by 3 panel empty, and 8 take two panels of 2 by 2.
  const std::vector<KindCase> cases = {
      {{"toothgrowth", "", "len = dose", "", "", false}, none, EFP_FIT, 0, 1, 1},
      {{"toothgrowth", "supp", "len = supp dose", "", "", false}, none, EFP_SLICEFIT, 0, 1, 1},
      {{"trees", "", "Volume = Girth Height", "", "", false}, none, EFP_CONTOUR, 0, 1, 1},
      {{"warpbreaks", "wool tension", "breaks = wool tension", "", "", false}, none, EFP_INTERACTION, 0, 1, 1},
      {{"warpbreaks", "wool tension", "breaks = wool tension(wool)", "", "", false}, none, EFP_BOX, 0, 1, 1},
      {{"trees", "", "Volume = Girth Height", "", "", false}, atHeights(6), EFP_FIT, 2, 2, 3},
      {{"trees", "", "Volume = Girth Height", "", "", false}, atHeights(7), EFP_FIT, 2, 3, 3},
      {{"trees", "", "Volume = Girth Height", "", "", false}, atHeights(8), EFP_FIT, 2, 2, 2},
  };
  for (const KindCase& k : cases) {
    SCOPED_TRACE(k.model.model);
    Node node;
    k.statement(node);
    // No row expects -100, so a callback that stops before the assignments below fails the
    // comparisons.
    int32_t kind = -100, layout = -100, rows = -100, cols = -100;
    const int64_t code = zregtest::WithFit(k.model, [&](zregtest::Fitted& f) {
      Parse p(f.h);
      ZregGraph* g = ZREG_registerVepGraph(zregtest::T("Anvo.DRU"));
      g->setterOps->setMaxNSlice(g, 20);
      g->setterOps->setMaxNClas(g, 1000);
      // The graph and its pool replace the constructor's before parsing, so that the parser and
      // SetPlotType work on the same registered graph.
      p.v.graph = g;
      p.v.pool = g->pool;
      ASSERT_EQ(efpParseStatement(&p.b, &node.s, g, &p.v), 0);
      // Needs the request that the parse has just filled, and the layout and panel sizes are read
      // after it.
      kind = SetPlotType(&p.b, g, &p.v, &node.s);
      layout = p.v.panelLayout, rows = p.r.panelRows, cols = p.r.panelCols;
      // The graph goes last because v.pool is its pool.
      ZREG_exitVepGraph(g);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(kind, k.kind);
    EXPECT_EQ(layout, k.layout);
    EXPECT_EQ(rows, k.rows);
    EXPECT_EQ(cols, k.cols);
  }
}

}  // namespace
