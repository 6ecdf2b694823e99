// The model a restore rebuilds is the model the fit stored: the Norva step
// runs in this test program, its post-fit service is taken at load time and
// its termination wrapped, so that once the store is written and renamed into
// place the step's own levelized model (still alive until the step ends) is
// compared with the model restored from the file.
#include <cstring>
#include <functional>

#include "core/osk_service.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/osk_bridge.h"
#include "service_patch.h"
#include "store/osk_store.h"
#include "store_fixture.h"
#include "store_reader.h"

namespace osk_store_live_model_test {

namespace {

struct LiveService {
  void* image = nullptr;      // the post-fit service's image, as the step loaded it
  OskEntryFn entry = nullptr; // its entry
  OskOps ops{};               // its operations, before the wrapping
  std::function<void(LevelizeHandle*)> check;
  int checked = 0;
};
LiveService& live() {
  static LiveService s;
  return s;
}

// The step's termination: the store is written by the real one; the live
// model is Norva's, which outlives it.
int32_t terminateThenCheck(OskContext* b, int32_t code) {
  LevelizeHandle* model = b->stores ? static_cast<LevelizeHandle*>(b->stores->model) : nullptr;
  const bool storing = b->stores && b->stores->outputStore;
  const int32_t rc = live().ops.oskTerminate(b, code);
  if (storing && model && model->model && live().check) {
    live().check(model);
    live().checked++;
  }
  return rc;
}

int32_t wrappingEntry(void* bridge, void* frame) {
  const int32_t rc = live().entry(bridge, frame);
  OskContext* b = static_cast<OskContext*>(bridge);
  if (rc == 0 && b->ops) {
    live().ops = *b->ops;
    b->ops->oskTerminate = terminateThenCheck;
  }
  return rc;
}

int32_t noticingWiloadv(void** image, const char* name, int64_t a, int64_t b, int64_t c, int64_t d) {
  const int32_t s = oskstore::servicePatch().host->wiloadv(image, name, a, b, c, d);
  if (s == 0 && image && *image && name && std::strcmp(name, "qoroskbr") == 0) live().image = *image;
  return s;
}

int32_t wrappingViidb2g(void* image, void** entry, void* context) {
  const int32_t s = oskstore::servicePatch().host->viidb2g(image, entry, context);
  if (s == 0 && image && image == live().image && entry && *entry) {
    live().entry = reinterpret_cast<OskEntryFn>(*entry);
    *entry = reinterpret_cast<void*>(&wrappingEntry);
  }
  return s;
}

void wrapService(QorServiceTable* t) {
  t->wiloadv = noticingWiloadv;
  t->viidb2g = wrappingViidb2g;
}

std::string text(const char* p, int32_t n) { return p ? std::string(p, (size_t)(n > 0 ? n : 0)) : "(none)"; }
std::string nameOf(const LevelizeClassVar& v) {
  return v.hostVar && v.hostVar->name ? std::string(v.hostVar->name, (size_t)v.hostVar->nameLength) : "(none)";
}

// The class levels and the effects of two models, field by field; the first
// difference is named.
::testing::AssertionResult sameModel(const LevelizeModel& a, const LevelizeModel& b) {
  auto differ = [](const std::string& what, const std::string& x, const std::string& y) {
    return ::testing::AssertionFailure() << what << ": live " << x << ", restored " << y;
  };
  auto number = [](int64_t v) { return std::to_string(v); };
  if (a.columnCount != b.columnCount) return differ("columns", number(a.columnCount), number(b.columnCount));
  if (a.flags != b.flags || a.flags2 != b.flags2) return differ("options", number(a.flags), number(b.flags));
  if (a.classCount != b.classCount) return differ("CLASS variables", number(a.classCount), number(b.classCount));
  for (int32_t i = 0; i < a.classCount; i++) {
    const LevelizeClassVar &x = a.classVars[i], &y = b.classVars[i];
    const std::string at = "CLASS variable " + std::to_string(i);
    if (nameOf(x) != nameOf(y)) return differ(at, nameOf(x), nameOf(y));
    if (x.levelCount != y.levelCount) return differ(at + " levels", number(x.levelCount), number(y.levelCount));
    if (x.formatWidth != y.formatWidth) return differ(at + " width", number(x.formatWidth), number(y.formatWidth));
    const int32_t cx[] = {x.paramCode, x.orderCode, x.refLevel, x.descending, x.missingIsLevel};
    const int32_t cy[] = {y.paramCode, y.orderCode, y.refLevel, y.descending, y.missingIsLevel};
    const char* codes[] = {"parameterization", "order", "reference level", "descending", "missing level"};
    for (int j = 0; j < 5; j++)
      if (cx[j] != cy[j]) return differ(at + " " + codes[j], number(cx[j]), number(cy[j]));
    for (int32_t k = 0; k < x.levelCount; k++) {
      const std::string lx = text(x.levelTexts ? x.levelTexts[k] : nullptr, x.formatWidth);
      const std::string ly = text(y.levelTexts ? y.levelTexts[k] : nullptr, y.formatWidth);
      if (lx != ly) return differ(at + " level " + std::to_string(k + 1), lx, ly);
      // The unformatted value of the level.
      if (!x.levelValues || !y.levelValues) return differ(at + " values", x.levelValues ? "" : "none", "");
      const LevelizeLevelValue &ux = x.levelValues[k], &uy = y.levelValues[k];
      const bool numeric = x.hostVar && x.hostVar->type == QOR_VAR_NUMERIC;
      const std::string vx = numeric ? std::string(reinterpret_cast<const char*>(&ux.number), 8)
                                     : text(ux.text, (int32_t)ux.length);
      const std::string vy = numeric ? std::string(reinterpret_cast<const char*>(&uy.number), 8)
                                     : text(uy.text, (int32_t)uy.length);
      if (vx != vy) return differ(at + " value of level " + std::to_string(k + 1), numeric ? "" : vx, numeric ? "" : vy);
    }
  }
  if (a.effectCount != b.effectCount) return differ("effects", number(a.effectCount), number(b.effectCount));
  for (int32_t i = 0; i < a.effectCount; i++) {
    const LevelizeEffect &x = a.effects[i], &y = b.effects[i];
    const std::string at = "effect " + std::to_string(i);
    const std::string nx = x.name ? x.name : "", ny = y.name ? y.name : "";
    if (nx != ny) return differ(at, nx, ny);
    const int32_t fx[] = {x.firstColumn, x.columnCount, x.classColumnCount, x.levelCount, x.classCount};
    const int32_t fy[] = {y.firstColumn, y.columnCount, y.classColumnCount, y.levelCount, y.classCount};
    const char* fields[] = {"first column", "columns", "CLASS columns", "levels", "CLASS variables"};
    for (int j = 0; j < 5; j++)
      if (fx[j] != fy[j]) return differ(at + " (" + nx + ") " + fields[j], number(fx[j]), number(fy[j]));
    for (int32_t j = 0; j < x.classCount; j++)
      if (x.classVars[j] != y.classVars[j])
        return differ(at + " (" + nx + ") variable", number(x.classVars[j]), number(y.classVars[j]));
    if (x.levelTable && y.levelTable &&
        std::memcmp(x.levelTable, y.levelTable, sizeof(int32_t) * (size_t)x.levelCount * (size_t)x.classCount) != 0)
      return differ(at + " (" + nx + ") level table", "", "");
  }
  return ::testing::AssertionSuccess();
}

struct Fit {
  const char* name;
  const char* store;
  const char* program;
  int32_t classCount;
  int32_t effectCount;
  int32_t columnCount;
};
void PrintTo(const Fit& f, std::ostream* os) { *os << f.name; }

class LiveModel : public ::testing::TestWithParam<Fit> {};

TEST_P(LiveModel, TheRestoredModelIsTheModelOfTheFitThatStoredIt) {
  const Fit& fit = GetParam();
  const std::string dir = oskstore::freshDir(fit.name);
  live() = LiveService{};
  live().check = [&](LevelizeHandle* handle) {
    LevelizeModel* m = handle->model;
    EXPECT_EQ(m->classCount, fit.classCount);
    EXPECT_EQ(m->effectCount, fit.effectCount);
    EXPECT_EQ(m->columnCount, fit.columnCount);
    oskstore::Reader r(fit.store);
    LevelizeHandle restored{};
    r.b.stores->model = &restored;
    for (int32_t task : {5, 6, 8, 9}) ASSERT_EQ(zoskisTask(&r.b, task), 0) << task;
    ASSERT_NE(restored.model, nullptr);
    EXPECT_TRUE(sameModel(*m, *restored.model));
    // The live model fits its store, and the stored column layout it takes
    // is its own.
    EXPECT_EQ(zoskisModCompare(handle, r.in), 1);
    EXPECT_TRUE(sameModel(*m, *restored.model));
    // The comparisons bite. The errors they are made to log are this test's,
    // not the step's, whose return code stays its own.
    qor::host::StepState* step = qor::host::currentStep();
    ASSERT_NE(step, nullptr);
    ASSERT_FALSE(step->loggedError);
    // The last two effects named the other way round (an effect at another
    // place) ...
    std::swap(m->effects[fit.effectCount - 2].name, m->effects[fit.effectCount - 1].name);
    qortest::clearLog();
    EXPECT_EQ(zoskisModCompare(handle, r.in), 0);
    EXPECT_NE(qortest::findMessage(505, 19), nullptr);
    EXPECT_FALSE(sameModel(*m, *restored.model));
    std::swap(m->effects[fit.effectCount - 2].name, m->effects[fit.effectCount - 1].name);
    // ... the model without its intercept ...
    m->flags |= QOR_LEV_NO_INTERCEPT;
    qortest::clearLog();
    EXPECT_EQ(zoskisModCompare(handle, r.in), 0);
    EXPECT_NE(qortest::findMessage(505, 24), nullptr);
    m->flags &= (uint8_t)~QOR_LEV_NO_INTERCEPT;
    // ... one level text of the last CLASS variable changed ...
    LevelizeClassVar& v = m->classVars[m->classCount - 1];
    char* level = v.levelTexts[v.levelCount - 1];
    const char was = level[0];
    level[0] = was == 'x' ? 'y' : 'x';
    EXPECT_FALSE(sameModel(*m, *restored.model));
    level[0] = was;
    EXPECT_TRUE(sameModel(*m, *restored.model));
    EXPECT_EQ(zoskisModCompare(handle, r.in), 1);
    // ... and the last effect in other columns, which the comparison gives
    // back their stored place.
    m->effects[fit.effectCount - 1].firstColumn += 1;
    EXPECT_FALSE(sameModel(*m, *restored.model));
    EXPECT_EQ(zoskisModCompare(handle, r.in), 1);
    EXPECT_TRUE(sameModel(*m, *restored.model));
    qortest::clearLog();
    step->loggedError = false;
  };
  EXPECT_EQ(oskstore::runHerePatched(dir, fit.program, wrapService), 0);
  EXPECT_EQ(live().checked, 1);
  live() = LiveService{};
}

INSTANTIATE_TEST_SUITE_P(
    NorvaFits, LiveModel,
    ::testing::Values(Fit{"oats_splitplot", "FITS.OATSFIT",
                          "proc norva data=d.oats; class Block Variety nitro; model yield = Variety nitro "
                          "Variety*nitro / ddfm=kr; random Block Block*Variety; store fits.oatsfit; run;",
                          3, 4, 20},
                      Fit{"sleepstudy_un", "FITS.SLEEP",
                          "proc norva data=d.sleepstudy; class Subject; model Reaction = Days / ddfm=kr; "
                          "random intercept Days / subject=Subject type=un; store fits.sleep; run;",
                          1, 2, 2}),
    [](const ::testing::TestParamInfo<Fit>& i) { return std::string(i.param.name); });

}  // namespace

}  // namespace osk_store_live_model_test
