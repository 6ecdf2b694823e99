// Covariance-structure descriptors: one per block of a RANDOM or REPEATED
// statement and GROUP= level, then the local ones.
#include "model/nrv_randload.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "covariance/nrv_cov_kernels.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/nrv_context.h"
#include "statements/nrvparse.h"
#include "statements/stmt_access.h"

namespace {

[[noreturn]] void stop(int number) {
  xpmlog(337, number);
  xexit(QOR_RC_ERROR, 0);
}

// Whether the Kenward-Roger or Satterthwaite terms need every subject's
// design rows loaded. With the dense equations of fitForm 1 and a diagonal G
// (the other cases set the flag on their own), the passes work on the
// crossproducts only and the terms are formed over the whole equations, so
// the rows would be loaded and never read; the subject pass sets the flag
// when the equations go subject by subject. KR2's second-order terms and the
// sparse path read the rows.
// Structures whose parameters belong to the levels of the effect (variances
// or loadings per level, or an unstructured matrix over them).
bool LevelIndexed(int code) {
  switch (code) {
    case NRV_COV_UN: case NRV_COV_ARH1: case NRV_COV_FA: case NRV_COV_HF: case NRV_COV_CSH:
    case NRV_COV_TOEPH: case NRV_COV_ARMAH11: case NRV_COV_ANTE1: case NRV_COV_UNR:
    case NRV_COV_UN_AR1: case NRV_COV_UN_CS: case NRV_COV_UN_UN:
      return true;
    default:
      return false;
  }
}

bool KrReadsRows(const NrvContext* ctx) {
  const int32_t m = ctx->ddfMethod;
  if (m == 5) return true;
  if (m != 2 && m != 4) return false;
  return ctx->fitForm != 1 || ctx->sparseOption;
}

// A RANDOM direct product's factors: the effect crosses two CLASS variables
// and lists every pair of their levels, the second variable's changing
// fastest, so that level a * dimB + b is the pair (a, b).
bool CrossingFactors(const LevelizeEffect& e, int32_t* dimA, int32_t* dimB) {
  if (e.crossedCount != 2 || e.classCount != 2 || e.nestedCount != 0 || e.contCount != 0 || !e.levelTable ||
      e.levelCount < 1)
    return false;
  int32_t a = 0, b = 0;
  for (int32_t l = 0; l < e.levelCount; l++) {
    a = std::max(a, e.levelTable[2 * l] + 1);
    b = std::max(b, e.levelTable[2 * l + 1] + 1);
  }
  if ((int64_t)a * b != e.levelCount) return false;
  for (int32_t l = 0; l < e.levelCount; l++)
    if (e.levelTable[2 * l] != l / b || e.levelTable[2 * l + 1] != l % b) return false;
  *dimA = a;
  *dimB = b;
  return true;
}

int32_t* effectsArray(NrvContext* ctx, int32_t n) {
  int32_t* a = ctx->workPool ? static_cast<int32_t*>(ctx->workPool->ops->allocate(ctx->workPool, 4 * (int64_t)n, 0))
                             : nullptr;
  if (!a) qorOutOfMemory();
  return a;
}

void* groupRecord(NrvContext* ctx, int64_t size) {
  void* p = ctx->groupPool ? vmalcp_handler(ctx->groupPool, size, 0x2006) : nullptr;
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)size);
  return p;
}

// The order of the structure: -999 is unbanded; checks of the codes that need 1.
int32_t structureOrder(const ParsedStatement* s, int code) {
  if (code == NRV_COV_ARMA11 || code == NRV_COV_ARMAH11) {
    const double* v = nrvNumbers(s, 8);
    if (nrvListCount(s, 8) != 2 || !v || v[0] != 1.0 || v[1] != 1.0) stop(199);
    return 1;
  }
  int32_t order = 1;
  if (nrvHas(s, 6)) {
    double v = nrvNum(s, 6, 1);
    order = v == NRV_ORDER_NOT_GIVEN ? NRV_UNBANDED : (int32_t)std::trunc(v);
    if (order <= 0) stop(199);
  }
  if ((code == 4 || code == 5 || code == 20 || code == 22) && order != 1) stop(199);
  return order;
}

// The fields every local descriptor shares.
void localDescriptor(NrvCovStruct* d, int32_t code) {
  std::memset(d, 0, sizeof *d);
  d->code = code;
  d->residualSide = 1;
  d->blockSubjects = 1;
  d->subjectEntry = d->groupEntry = d->groupEffect = -1;
  d->statementNo = 1;
  d->hasContinuous = 1;
  d->subjectMatch = -1;
}

}  // namespace

void RandLoad(NrvContext* ctx, LevelizeModel* model, const char* kind, NrvCovStruct* out,
              SubjectEffectList* subjects, SubjectEffectList* groups) {
  bool repeated = std::strncmp(kind, "REPEAT", 6) == 0;
  ParsedStatement* first = nrvFirstStatement();
  if (repeated) nrvfst("REPEATED", &first);
  int32_t nextEffect = 0, nextSubject = 0, nextGroup = 0, i = 0;
  for (ParsedStatement* s = first; s; s = s->next) {
    if (std::strncmp(s->keyword, repeated ? "REPEAT" : "RANDOM", 6) != 0) continue;
    int32_t n = nrvListCount(s, 1) + (repeated ? nrvListCount(s, 7) : 0);
    if (repeated && n == 0) n = 1;
    bool hasSubject = subjects && nextSubject < subjects->count && subjects->statementIndex[nextSubject] == i;
    bool hasGroup = groups && nextGroup < groups->count && groups->statementIndex[nextGroup] == i;
    int code = nrvHas(s, 4) ? (int)nrvNum(s, 4, 1) : 1;
    int faKind = 0;
    bool product = code >= 22 && code <= 24;
    if (repeated) {
      if (product && n != 2) stop(186);
      if (!product && n > 1) stop(187);
    }
    if (code == NRV_COV_LIN && !nrvListGiven(s, repeated ? 22 : 12) && !nrvHas(s, repeated ? 22 : 12)) stop(185);
    if (code == NRV_COV_FA) faKind = NRV_UNBANDED;
    if (code == NRV_COV_FA0_GIVEN) code = NRV_COV_FA, faKind = 0;
    if (code == NRV_COV_FA1_GIVEN) code = NRV_COV_FA, faKind = 1;
    int32_t order = structureOrder(s, code);
    // ARMAH and SP(LINP) have no covariance formula: a fit would run on a
    // zero or diagonal block with dead parameters.
    if (code == NRV_COV_ARMAH11 || (code == NRV_COV_SP && order == NRV_SP_LINP)) stop(2100);
    if (code == NRV_COV_SP) {
      if (order == NRV_SP_LEAR && hasGroup) {
        xpmlog(337, 1192);
        xexit(QOR_RC_ERROR, 0);
      }
      if ((order == NRV_SP_MATERN || order == NRV_SP_MATHSW) && !ctx->maternWork) {
        // The cache stays off until the subject sizes are known.
        MaternCache* w = static_cast<MaternCache*>(groupRecord(ctx, sizeof(MaternCache)));
        w->request = static_cast<MaternRecord*>(groupRecord(ctx, sizeof(MaternRecord)));
        w->capFraction = !repeated ? 0.2 : nrvBit(s, 21) ? nrvNum(s, 9, 0.0) : 0.2;
        ctx->maternWork = w;
      }
      if (order >= NRV_SP_EXPGA && order <= NRV_SP_SPHGA) {
        if (ctx->anisoWork && ctx->byGroupNumber == 1) {
          xpmlog(337, 910);
          xexit(QOR_RC_ERROR, 0);
        }
        if (!ctx->anisoWork) {
          AnisotropyRec* w = static_cast<AnisotropyRec*>(groupRecord(ctx, sizeof(AnisotropyRec)));
          w->diffs = w->diffStore;
          ctx->anisoWork = w;
        }
        static_cast<AnisotropyRec*>(ctx->anisoWork)->angleCount = 0;
      }
    }
    if (ctx->maternWork) static_cast<MaternCache*>(ctx->maternWork)->smoothCount = 0;
    ctx->haveCovStructs = 1;
    bool nonlinear = nrvCovIsNonlinear(code) || (repeated && nrvBit(s, 19));
    int v = 0;
    if (!repeated) {
      if (code == NRV_COV_SP) ctx->fullRandomForm = 1;
      v = nrvBit(s, 4) ? 0 : 1;
      if (nonlinear) ctx->gNonlinear = 1;
      if (code == NRV_COV_VC && !ctx->noBound) ctx->noRandomVc = 0;
    } else {
      if (code == 2 || code == 4 || code == 6 || code == 7 || code == 13) {
        if (ctx->localVariance || ctx->extraResidual) {
          v = 1;
        } else if (ctx->residualMethod == 1 || hasGroup) {
          v = 1;
          ctx->residualMethod = 0;
        } else if (code == 2) {
          ctx->extraResidual = 1;
        }
      } else if (!ctx->localVariance && !ctx->extraResidual) {
        ctx->residualMethod = (code != 1 || hasGroup) ? 0 : 1;
      }
      if (nonlinear) ctx->rNonlinear = 1;
    }
    int32_t levels = hasGroup ? groups->levelCount[nextGroup] : 1;
    // A VC statement has one block per effect; any other structure one block.
    int32_t effectsPerBlock = code == 1 ? 1 : n;
    int32_t blocks = code == 1 ? n : 1;
    for (int32_t k = 0; k < blocks; k++) {
      int blockCode = code, blockV = v;
      if (repeated && nrvBit(s, 19) && k == blocks - 1) blockCode = NRV_COV_POM, blockV = 0;
      for (int32_t g = 0; g < levels; g++) {
        NrvCovStruct* d = out++;
        std::memset(d, 0, sizeof *d);
        d->hasVariance = (int16_t)blockV;
        d->code = (k > 0 && blockCode != NRV_COV_POM) ? 1 : blockCode;
        d->faKind = faKind;
        d->nEffects = effectsPerBlock;
        d->effects = effectsArray(ctx, d->nEffects);
        for (int32_t e = 0; e < d->nEffects; e++) d->effects[e] = nextEffect + e;
        const LevelizeEffect* eff = model ? model->effects : nullptr;
        if (!product) {
          for (int32_t e = 0; e < d->nEffects && eff; e++) {
            const LevelizeEffect& x = eff[nextEffect + e];
            d->dim += x.levelCount;
            if (x.contCount > 0) d->hasContinuous = 1;
            if (repeated && x.name && std::strcmp(x.name, "Residual") == 0) d->hasContinuous = d->isResidualEffect = 1;
          }
        } else if (eff && !repeated) {
          // G's columns are the levels of one effect: the product's factors
          // are the two variables that effect crosses.
          if (n != 1 || !CrossingFactors(eff[nextEffect], &d->dimA, &d->dimB)) {
            xpmlog(337, 1471, eff[nextEffect].name ? eff[nextEffect].name : "");
            xexit(QOR_RC_ERROR, 0);
          }
          d->dim = d->dimA * d->dimB;
        } else if (eff) {
          d->dimA = eff[nextEffect].levelCount;
          d->dimB = eff[nextEffect + 1].levelCount;
          d->dim = d->dimA * d->dimB;
        }
        // A continuous REPEATED effect gives each row its value, not a level:
        // a structure with a parameter per level has nothing to index.
        if (repeated && d->hasContinuous && !d->isResidualEffect && LevelIndexed(d->code)) {
          const LevelizeEffect* x = eff ? &eff[nextEffect] : nullptr;
          xpmlog(337, 1425, x && x->name ? x->name : "");
          xexit(QOR_RC_SYNTAX, 0);
        }
        d->nCoords = code == NRV_COV_SP ? nrvListCount(s, 5) : 0;
        // SP(POWA) keeps the logarithms of its correlations per coordinate
        // in one area of the group, as long as the longest coordinate list.
        if (code == NRV_COV_SP && order == NRV_SP_POWA) {
          int32_t longest = 0;
          for (const NrvCovStruct* e = ctx->covStructs; e && e < d; e++)
            if (e->code == NRV_COV_SP && e->order == NRV_SP_POWA && e->nCoords > longest) longest = e->nCoords;
          if (!ctx->powaLogs || d->nCoords > longest)
            ctx->powaLogs = static_cast<double*>(groupRecord(ctx, 8 * (int64_t)(d->nCoords > 0 ? d->nCoords : 1)));
        }
        d->subjectEntry = hasSubject ? nextSubject : -1;
        d->groupEntry = hasGroup ? nextGroup : -1;
        d->groupEffect = hasGroup ? groups->effectIndex[nextGroup] : -1;
        d->groupLevel = g;
        d->statementNo = d->statementIndex = i;
        d->residualSide = repeated ? 1 : 0;
        d->blockSubjects = !repeated && hasSubject ? subjects->levelCount[nextSubject] : 1;
        d->order = order;
        if (code == NRV_COV_LIN && !repeated) d->linIndex = i;
        d->subjectMatch = -1;
        if (code == NRV_COV_SP && order == NRV_SP_LEAR) {
          d->learWork = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 16, 0x3006));
          if (!d->learWork) qorOutOfMemory();
        }
        if (!repeated && ctx->gDiagonal && d->dim > 1 && d->code != 1 &&
            !((d->code == 3 || d->code == 6) && d->order == 1))
          ctx->gDiagonal = 0;
        if (!ctx->gDiagonal || ctx->noBound || KrReadsRows(ctx) || ctx->anovaF) ctx->fullRandomForm = 1;
      }
      nextEffect += effectsPerBlock;
    }
    if (hasSubject) nextEffect++, nextSubject++;
    if (hasGroup) nextEffect++, nextGroup++;
    i++;
  }
}

int32_t nrvLocalAddLoad(NrvContext* ctx, NrvCovStruct* out) {
  LevelizeModel* m = ctx->localAddModel;
  int32_t written = 0;
  for (int32_t e = 0; m && e < m->effectCount; e++)
    for (int32_t c = 0; c < m->effects[e].columnCount; c++) {
      NrvCovStruct* d = out + written++;
      localDescriptor(d, NRV_COV_LOCAL_ADD);
      d->nEffects = 1;
      d->effects = effectsArray(ctx, 1);
      d->effects[0] = e;
      d->dim = 1;
    }
  return written;
}

void LocEQLoad(NrvContext* ctx, NrvCovStruct* d, int32_t code) {
  LevelizeModel* m = code == NRV_COV_LOCAL_EXP ? ctx->localExpModel : ctx->localQuadModel;
  ctx->rNonlinear = 1;
  localDescriptor(d, code);
  if (ctx->residualMethod == 0 || ctx->residualMethod == 1) {
    d->hasVariance = 1;
    if (ctx->residualMethod == 1) ctx->residualMethod = 0;
  }
  d->nEffects = d->dim = m ? m->columnCount : 0;
  d->effects = effectsArray(ctx, d->nEffects > 0 ? d->nEffects : 1);
  for (int32_t e = 0; e < d->nEffects; e++) d->effects[e] = e;
}
