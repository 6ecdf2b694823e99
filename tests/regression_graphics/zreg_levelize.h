// A levelized, fitted model over a data file, as a procedure would hand it
// to the graph: the statements through the host parser, the model built from
// them, the levelization pass over the host reader.
#pragma once
#include <functional>
#include <string>

#include "effect_test_grammar.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_fit.h"
#include "qor/effects/model_building.h"
#include "zreg_fixture.h"

namespace zregtest {

struct Model {
  std::string data;      // a file of the shared data folder, or a path
  std::string classes;   // CLASS variables
  std::string model;     // "y = effects"
  std::string weight;    // WEIGHT variable or empty
  std::string freq;      // FREQ variable or empty
  bool zeroWeights = false;  // observations of weight 0 stay in the data
};

struct Fitted {
  LevelizeHandle* h;
  void* dataSet;
  void* manager;
};

// Runs body inside the step with the fitted handle; returns the step's code.
// offset names an offset variable of the handle, or is empty.
inline int64_t WithFit(const Model& wanted, const std::function<void(Fitted&)>& body,
                       const std::string& offset = "") {
  const std::string path = wanted.data.find('/') == std::string::npos
                               ? qortest::sharedPath("data/" + wanted.data + ".csv")
                               : wanted.data;
  std::string program = "proc effproc data='" + path + "';\n";
  if (!wanted.classes.empty()) program += "class " + wanted.classes + ";\n";
  program += "model " + wanted.model + ";\n";
  if (!wanted.weight.empty()) program += "weight " + wanted.weight + ";\n";
  if (!wanted.freq.empty()) program += "freq " + wanted.freq + ";\n";
  return efftest::parseInStep(program, {}, [&](efftest::ParsedStep& r) {
    ASSERT_EQ(r.status, 0);
    QorDataSet* ds = static_cast<QorDataSet*>(r.dataSet());
    ASSERT_NE(ds, nullptr);
    static LevelizeModel m;
    m = LevelizeModel{};
    m.formatWidthOption = -1;
    std::vector<OptionSlot> lists = efftest::modelLists(r);
    ASSERT_EQ(zlevmod(&m, ds, 0, 1, lists.data(), 2, 0, 0), 0);
    m.flags |= QOR_LEV_NO_STANDARDIZE;  // regressors in their own units, as the procedures fit them
    if (wanted.zeroWeights) m.flags2 |= QOR_LEV2_ZERO_WEIGHTS_ALLOWED;
    const std::string y = wanted.model.substr(0, wanted.model.find(' '));
    int32_t yn = 0, wn = 0, fn = 0;
    ASSERT_EQ(xvfind(ds, y.c_str(), (int32_t)y.size(), &yn, 0), 0);
    static QorVarDesc yDesc, wDesc, fDesc, oDesc;
    static LevelizeClassVar yv, wv, fv, ov;
    yDesc = wDesc = fDesc = oDesc = QorVarDesc{};
    yv = wv = fv = ov = LevelizeClassVar{};
    xvname(ds, yn, &yDesc);
    yv.hostVar = &yDesc;
    static LevelizeSource source;
    source = LevelizeSource{};
    source.dataSet = ds;
    source.pool = xmpoolc(0, 1024, 0);
    static LevelizeHandle h;
    h = LevelizeHandle{};
    h.source = &source;
    h.model = &m;
    h.responseCount = 1;
    h.responses = &yv;
    if (!wanted.weight.empty()) {
      ASSERT_EQ(xvfind(ds, wanted.weight.c_str(), (int32_t)wanted.weight.size(), &wn, 0), 0);
      xvname(ds, wn, &wDesc);
      wv.hostVar = &wDesc;
      h.weightVars = &wv;
      h.weightCount = 1;
    }
    if (!wanted.freq.empty()) {
      ASSERT_EQ(xvfind(ds, wanted.freq.c_str(), (int32_t)wanted.freq.size(), &fn, 0), 0);
      xvname(ds, fn, &fDesc);
      fv.hostVar = &fDesc;
      h.freqVar = &fv;
    }
    if (!offset.empty()) {
      int32_t on = 0;
      ASSERT_EQ(xvfind(ds, offset.c_str(), (int32_t)offset.size(), &on, 0), 0);
      xvname(ds, on, &oDesc);
      ov.hostVar = &oDesc;
      h.auxB = &ov;
    }
    ASSERT_EQ(xbynext(ds), 1);
    ASSERT_EQ(zlevrgi(&h), 0);
    ASSERT_NE(zlevfit(&h, ZLEV_FIT_SWEPT), nullptr);
    Fitted f{&h, ds, NewManager()};
    body(f);
    zlevtrm(&h, -17);
  });
}

// A graph on the fitted model with the usual settings of the diagnostics.
inline ZregGraph* NewGraph(Fitted& f) {
  ZregGraph* g = ZREG_registerVepGraph(T("Anvo.KTL"));
  ZregSetterOps* s = g->setterOps;
  s->setClassManager(g, f.manager);
  s->setRegi(g, f.h);
  s->setResponseNum(g, 0);
  s->setAlpha(g, 0.05);
  return g;
}

}  // namespace zregtest
