// SCORE changes the restored model's levelization handle while it reads
// DATA= and must leave it exactly as it found it, after a success and after
// every kind of failure: a CLASS variable of another type, an absent weight,
// an absent covariate, a response of another type; and on a model with an
// offset, NOOFFSET (which takes the offset off for the call) and an absent
// offset (refused). The Dru steps run in this test program's session with
// the host's data-set information service wrapped: SCORE asks it for the
// DATA= library first, before it touches the handle, so each call takes a
// byte snapshot of the handle, of its model's variable records and of its
// role variables there, and all of a step's snapshots must be equal.
#include <cstring>
#include <string>
#include <vector>

#include "../../modules/dru/driver/dru_driver.h"
#include "../osk_store/service_patch.h"
#include "core/osk_service.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/runtime/osk_bridge.h"

namespace osk_scoring_handle_snapshot_test {

using Bytes = std::vector<uint8_t>;

void append(Bytes* b, const void* p, size_t n) {
  const uint8_t* u = static_cast<const uint8_t*>(p);
  if (p) b->insert(b->end(), u, u + n);
  else b->push_back(0xEE);
}

// The snapshots of the handle, in the order the statements ran.
struct Snapshots {
  std::vector<Bytes> shots;
};
Snapshots& snapshots() {
  static Snapshots s;
  return s;
}

Bytes snapshot(const LevelizeHandle* h) {
  Bytes b;
  append(&b, h, sizeof *h);
  append(&b, h->source, sizeof(LevelizeSource));
  const LevelizeModel* m = h->model;
  append(&b, m, sizeof *m);
  for (int32_t j = 0; m && j < m->classCount; j++) append(&b, &m->classVars[j], sizeof(LevelizeClassVar));
  for (int32_t j = 0; m && j < m->contCount; j++) append(&b, &m->contVars[j], sizeof(LevelizeClassVar));
  for (const LevelizeClassVar* v : {h->weightVars, h->freqVar, h->auxA, h->auxB, h->auxC})
    append(&b, v, sizeof(LevelizeClassVar));
  return b;
}

int32_t recordingInfo(QorDataSet* ds, int32_t item, void* out) {
  const Gcb* g = qorGcb();
  if (item == QOR_INFO_LIBRARY && g && g->task && g->task->procedureName &&
      std::strcmp(g->task->procedureName, "DRU") == 0) {
    const DruContext* ctx = static_cast<const DruContext*>(g->task->procedureSlot);
    const OskContext* b = ctx ? ctx->bridge : nullptr;
    const LevelizeHandle* h = b && b->stores ? static_cast<const LevelizeHandle*>(b->stores->model) : nullptr;
    if (h) snapshots().shots.push_back(snapshot(h));
  }
  return oskstore::servicePatch().host->xoinfo(ds, item, out);
}

void wrapInfo(QorServiceTable* t) { t->xoinfo = recordingInfo; }

TEST(HandleSnapshot, ScoreLeavesTheRestoredHandleAsItFoundIt) {
  const std::string dir = oskstore::freshDir("snapshot");
  const struct {
    const char* name;
    const char* csv;
  } data[] = {
      {"numsupp", "len,supp,dose\n4.2,1,0.5\n11.5,2,1\n"},  // CLASS variable numeric
      {"nodose", "len,supp\n4.2,VC\n11.5,OJ\n"},            // weight (and offset) absent
      {"nosupp", "len,dose\n4.2,0.5\n11.5,1\n"},            // effect variable absent
      {"charlen", "len,supp,dose\nx,VC,0.5\ny,OJ,1\n"},     // response character
  };
  for (const auto& d : data) std::ofstream(dir + "/" + d.name + ".csv") << d.csv;
  ASSERT_EQ(oskstore::runHere(dir, "proc norva data=d.toothgrowth; class supp; model len = supp; weight dose;\n"
                                   "  store fits.w; run;"),
            0);
  // The same model with dose as its offset instead of its weight.
  oskstore::Store s = oskstore::decode(oskstore::readBytes(dir + "/w.qis"));
  ASSERT_EQ(s.status, 0u);
  qor::host::ItemNode* weight = oskstore::find(s.root.get(), "Weightvar");
  ASSERT_NE(weight, nullptr);
  weight->name = "Offsetvar";
  oskstore::writeBytes(dir + "/o.qis", qor::host::encodeItemStore(*s.root, s.tag));
  snapshots() = Snapshots{};
  oskstore::runHerePatched(dir,
                           "libname dd '" + dir + "';\n"
                           "proc dru restore=fits.w noinfo;\n"
                           "  score data=d.toothgrowth out=a predicted stderr residual;\n"
                           "  score data=dd.numsupp out=b predicted;\n"
                           "  score data=dd.nodose out=c predicted;\n"
                           "  score data=dd.nosupp out=e predicted;\n"
                           "  score data=dd.charlen out=f predicted residual;\n"
                           "  score data=d.toothgrowth out=g predicted;\n"
                           "run;\n"
                           "proc dru restore=fits.o noinfo;\n"
                           "  score data=d.toothgrowth out=h predicted;\n"
                           "  score data=d.toothgrowth out=i predicted nooffset;\n"
                           "  score data=dd.nodose out=j predicted;\n"
                           "  score data=d.toothgrowth out=k predicted;\n"
                           "run;",
                           wrapInfo);
  const Snapshots& got = snapshots();
  ASSERT_EQ(got.shots.size(), 10u);
  for (size_t i = 1; i < 6; i++) EXPECT_TRUE(got.shots[i] == got.shots[0]) << "after statement " << i;
  for (size_t i = 7; i < 10; i++) EXPECT_TRUE(got.shots[i] == got.shots[6]) << "after statement " << i - 6;
  // The weight store's handle has a weight and no offset; the offset
  // store's (the second step restores a model of its own) the other way.
  LevelizeHandle weighted, offset;
  std::memcpy(&weighted, got.shots[0].data(), sizeof weighted);
  std::memcpy(&offset, got.shots[6].data(), sizeof offset);
  EXPECT_TRUE(weighted.weightVars && !weighted.auxB);
  EXPECT_TRUE(offset.auxB && !offset.weightVars);
}

}  // namespace osk_scoring_handle_snapshot_test
