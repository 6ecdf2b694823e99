// The differences of the LS-means of one set: every pair's estimate, test
// and limits, written to the step's utility file of differences and read back
// into the Diffs or SliceDiffs table.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "lsm/lsm_statement.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/estimability.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/gcb.h"
#include "qor/runtime/byte_strings.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/utility_file.h"
#include "tables/osk_table.h"

using namespace osklsm;

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// The context's utility file of differences, emptied; null when it cannot be had.
void* differenceFile(OskContext* b) {
  if (b->diffFile) return xcpntd(b->diffFile, -2.0) == 0 ? b->diffFile : nullptr;
  UtilityOpenRequest r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.library, "WORK    ", 8);
  r.nameLength = 7;
  std::memcpy(r.member, "UTLSMD  ", 8);
  std::memcpy(r.kind, "UTILITY ", 8);
  r.flags = 0x4000008;
  void* file = nullptr;
  const QorStatus st = xcopen(&file, &r);
  if ((int32_t)st < 0 || !file) return nullptr;
  if (xcpntd(file, 0) != 0) return nullptr;
  b->diffFile = file;
  return file;
}

// The columns of the second LS-mean of a pair: "_" and the variable's name.
void addSecondLevelColumns(OskContext* b, OskLsmStatement* st, OskTable* t, std::vector<QorVarDesc>& copies) {
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  copies.resize((size_t)m->classCount);
  for (int32_t v = 0; v < m->classCount; v++) {
    if (!st->classMask[v] || !m->classVars[v].hostVar) continue;
    QorVarDesc& d = copies[(size_t)v];
    d = *m->classVars[v].hostVar;
    std::string name = std::string("_") + (d.name ? d.name : "");
    if (name.size() > 32) name.resize(32);
    std::memset(d.nameBuffer, ' ', sizeof d.nameBuffer);
    std::memcpy(d.nameBuffer, name.data(), name.size());
    d.name = nullptr;  // set below, pointing into the copy
    d.nameLength = (int32_t)name.size();
    const bool numeric = d.type == QOR_VAR_NUMERIC;
    void* slot = numeric ? (void*)(st->secondLevelValues + v) : (void*)(st->secondLevelText + (int64_t)v * ms->nameWidth);
    d.name = static_cast<const char*>(osklsm::take(b, st, (int64_t)name.size() + 1));
    std::memcpy(const_cast<char*>(d.name), name.c_str(), name.size() + 1);
    zosktblAddColumnV(t, slot, &d, st->classMask[v], numeric ? "_NumVar" : "_Var", 1);
  }
}

}  // namespace

int32_t DiffTable(OskContext* b, OskLsmStatement* st) {
  if (!canPrint(b)) return 8;
  OskTable* t = stateTable(b);
  const char* name = st->effect->name;
  LsmDiffRow* row = st->diffRow;
  zosktblSetUpTable(t, vepmsgs(505, st->isSlice ? 151 : 152, name), nullptr, 0, st->isSlice ? "SliceDiffs" : "Diffs", 0);
  zosktblAddColumnI(t, statementCounter(b, st), 109, "StmtNo", 4);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  addSetColumns(b, st, t);
  static thread_local std::vector<QorVarDesc> copies;
  addSecondLevelColumns(b, st, t, copies);
  zosktblAddColumnD(t, &row->v[LSMD_ESTIMATE], 112, "Estimate");
  zosktblAddColumnD(t, &row->v[LSMD_STDERR], 113, "StdErr");
  const bool oneSided = st->diffType < -2 && st->diffType != -5;
  if (b->asymptotic) {
    zosktblAddColumnD(t, &row->v[LSMD_T], 463, "zValue");
    zosktblAddColumnD(t, &row->v[LSMD_P], oneSided ? 465 : 464, "Probz");
  } else {
    zosktblAddColumnD(t, &row->v[LSMD_DF], 114, "DF");
    zosktblAddColumnD(t, &row->v[LSMD_T], 115, "tValue");
    zosktblAddColumnD(t, &row->v[LSMD_P], oneSided ? 157 : 116, "Probt");
  }
  if (st->cl) {
    zosktblAddColumnD(t, &row->v[LSMD_ALPHA], 119, "Alpha");
    zosktblAddColumnD(t, &row->v[LSMD_LOWER], 120, "Lower");
    zosktblAddColumnD(t, &row->v[LSMD_UPPER], 121, "Upper");
  }
  if (st->exp) {
    zosktblAddColumnD(t, &row->v[LSMD_EXP], 284, "ExpEstimate");
    if (st->cl) {
      zosktblAddColumnD(t, &row->v[LSMD_EXP_LOWER], 285, "LowerExp");
      zosktblAddColumnD(t, &row->v[LSMD_EXP_UPPER], 286, "UpperExp");
    }
  }
  zosktblAddScalarInt(t, "printeffect", 0);
  zosktblAddScalarInt(t, "printatvar", st->atGiven ? 1 : 0);
  zosktblSetContentsLabel(t, vepmsgs(505, 222, name));
  zosktblInit(t);
  if (procedureIs(b, "NORVA") || procedureIs(b, "TARNVEL")) zosktblOut(t, "Anvo.OSK.Diffs", nullptr);
  else zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt("Diffs", 5)));
  return 0;
}

int32_t DoTheDiffs(OskContext* b, OskLsmStatement* st, int32_t limits, int32_t) {
  OskModelState* ms = stateOf(b);
  LevelizeModel* m = ms->levelizedModel;
  const bool printing = canPrint(b);
  if (!b->suppressOutput && !printing) return 8;
  OskLinear* lin = st->linear;
  zlmlinm(lin);
  st->rowsWritten = st->nonEstDiffs = 0;
  void* file = differenceFile(b);
  if (!file) return 1;
  st->diffFile = file;
  LMatrix* set = currentSet(st);
  const int32_t J = set->rows, p = m->columnCount;
  st->diffCount = (int64_t)J * (J - 1) / 2;
  LsmDiffRow* row = st->diffRow;
  const double largest = qorGcb()->largestDouble;
  std::vector<double> d((size_t)p);
  const OskHermite* h = oskHermite(ms);
  double ownEstimate = 0;
  double* savedEst = lin->estBuffer;
  for (int32_t i = 0; i + 1 < J; i++)
    for (int32_t j = i + 1; j < J; j++) {
      for (double& x : row->v) x = qorMissing();
      zlmlinm(lin);
      const bool gone = st->unavailable && (st->unavailable[i] || st->unavailable[j]);
      for (int32_t c = 0; c < p; c++)
        d[(size_t)c] = gone ? qorMissing() : set->values[(int64_t)i * p + c] - set->values[(int64_t)j * p + c];
      int32_t flag = 0;
      if (gone) {
        flag = 1;
      } else if (h && h->matrix) {
        LMatrix one{m, 1, d.data()};
        zlevcke(&one, reinterpret_cast<const EstimabilityH*>(h), &flag, st->singular);
      }
      if (flag) {
        st->nonEstDiffs++;
        row->v[LSMD_STATUS] = gone ? 2 : 1;
      } else {
        lin->coefRows = d.data();
        lin->rowCount = 1;
        lin->NumDF = 1;
        lin->fScale = 0;
        lin->estBuffer = &ownEstimate;
        lin->limitsWanted = limits || st->cl;
        lin->Alpha = lin->limitsWanted ? st->alpha : qorMissing();
        setDf(b, st, lin);
        lin->sidedness = st->diffType == -3 || st->diffType == -4 ? 1 : 0;
        zlmlif(lin);
        row->v[LSMD_STATUS] = 0;
        row->v[LSMD_ESTIMATE] = lin->Estimate;
        row->v[LSMD_STDERR] = lin->StdErr;
        row->v[LSMD_DF] = lin->DenDF;
        row->v[LSMD_T] = lin->tValue;
        row->v[LSMD_P] = lin->Probt;
        if (lin->limitsWanted) {
          row->v[LSMD_ALPHA] = lin->Alpha;
          row->v[LSMD_LOWER] = lin->Lower;
          row->v[LSMD_UPPER] = st->diffType == -3 || st->diffType == -4 ? largest : lin->Upper;
        }
        if (st->exp) {
          zlmlinexp(b, lin, lin->sidedness, 0);
          row->v[LSMD_EXP] = lin->ExpEstimate;
          if (lin->limitsWanted) {
            row->v[LSMD_EXP_LOWER] = lin->LowerExp;
            row->v[LSMD_EXP_UPPER] = lin->UpperExp;
          }
        }
      }
      if (xcwrite(file, row, st->diffRowBytes) != 0) {
        lin->estBuffer = savedEst;
        return 1;
      }
      st->rowsWritten++;
    }
  lin->estBuffer = savedEst;
  lin->coefRows = nullptr;
  lin->rowCount = 0;
  if (!printing) return 0;
  DiffTable(b, st);
  OskTable* t = stateTable(b);
  if (xcpntd(file, 0) != 0) {
    zosktblClose(t);
    return 1;
  }
  for (int32_t i = 0; i + 1 < J; i++)
    for (int32_t j = i + 1; j < J; j++) {
      nameRow(b, st, effectRow(st, i));
      std::vector<char> name((size_t)ms->textBufferSize);
      std::vector<int32_t> widths((size_t)(m->classCount > 0 ? m->classCount : 1));
      zlmnameEffectNam1(ms, name.data(), st->secondLevelText, widths.data(), st->secondLevelValues, m, st->effect,
                        effectRow(st, j), 0);
      if (xcread(file, row, st->diffRowBytes) != 0) break;
      zosktblPut(t);
    }
  zosktblClose(t);
  return 0;
}
