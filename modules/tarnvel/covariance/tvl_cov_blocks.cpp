// The covariance blocks of a BY group: the dimensions of every RANDOM
// statement's block, its place in Z and in the covariance-parameter vector,
// and the list of covariance parameters with their names, including "Scale"
// and "Residual".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_cov_blocks.h"
#include "covariance/tvl_cov_power.h"
#include "state/tvl_exit.h"
#include "loader/tvl_loader.h"
#include "names/tvl_smoother_name.h"
#include "state/tvl_step.h"
#include "qor/dataset.h"
#include "qor/distributions/bessel_k_matern.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

const int32_t kCatalog = 839;

// Ends the step when there is no memory, so callers do not test the result. They do rely on zeroed
// memory: the list code follows next and tests name and structCode of a record before anything has
// written them.
void* covAlloc(TvlProcState* s, int64_t bytes) {
  void* p = s->workPool ? s->workPool->ops->allocate(s->workPool, bytes > 0 ? bytes : 8, 0x80000000u) : nullptr;
  if (!p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  return p;
}

void raiseStatus(TvlProcState* s) { tvlRaise(s, s->byVarCount ? 108 : 1008); }

// A negative index means that the record has no SUBJECT= effect, and the result is then null.
// groupEffectOf follows the same rule for GROUP=.
LevelizeEffect* subjectEffectOf(const TvlProcState* s, const TvlRandomEffect* r) {
  return r->subjectIndex >= 0 && s->subjectModel ? &s->subjectModel->effects[r->subjectIndex] : nullptr;
}
LevelizeEffect* groupEffectOf(const TvlProcState* s, const TvlRandomEffect* r) {
  return r->groupIndex >= 0 && s->groupModel ? &s->groupModel->effects[r->groupIndex] : nullptr;
}

bool isSmoother(int32_t code) { return code == TVL_COV_RSMOOTH || code == TVL_COV_PSPLINE; }

// The structures with a leading variance parameter when their block
// carries one.
bool optionalVariance(int32_t code) {
  return code == TVL_COV_CS || code == TVL_COV_AR || code == TVL_COV_TOEP || code == TVL_COV_SP ||
         code == TVL_COV_ARMA;
}

// The processing subject of the data: -1 when the data are one subject.
int32_t processingSubject(const TvlProcState* s) {
  return s->subjectInfo ? s->subjectInfo->processingIndex : -1;
}

}  // namespace

// The number of parameters of one group level. It needs dim, hasVariance, the Kronecker dimensions
// and a resolved faVariant, so RandSet sets those first. It is not a pure query: for the
// unstructured and FA cases it also cuts b->order down to the dimension.
int32_t tvlParmsPerLevel(TvlRandomEffect* b) {
  const int32_t U = b->dim, h = b->hasVariance ? 1 : 0;
  switch (b->structure) {
    case TVL_COV_VC:
      // R-side VC: the leading variance only when it carries the scale.
      // An implicit residual record stands for one effect.
      if (b->side) return b->subjectIndex >= 0 && b->groupIndex < 0 ? h : std::max(1, b->effectCount);
      return std::max(1, b->effectCount);
    case TVL_COV_CS: return 1 + h;
    case TVL_COV_UN: case TVL_COV_UNR: case TVL_COV_CHOL:
      // The order is capped, but the count ignores it: a block of dimension 4 has 10 parameters
      // even with order 2. RandSet flags such a banded block through partialUnstructured.
      b->order = std::min(b->order, U);
      return U * (U + 1) / 2;
    case TVL_COV_AR: return 1 + h;
    case TVL_COV_SP: {
      // Range parameters by subtype, plus the optional variance. With three coordinates and a
      // variance, POWA gives 3 + 1 = 4 and EXPSUM gives 6 + 1 = 7; MAT without a variance gives 2.
      const int32_t t = b->order, c = b->coordinateCount;
      int32_t n = t == TVL_SP_POWA ? c : t == TVL_SP_EXPSUM ? 2 * c : 1;
      if (t == TVL_SP_MAT || t == TVL_SP_LEAR) n += 1;
      if (t >= TVL_SP_EXPGA && t <= TVL_SP_SPHGA) n += 2;
      return n + h;
    }
    case TVL_COV_ARH: case TVL_COV_HF: case TVL_COV_CSH: return U + 1;
    // Band 1 is the variance, so it counts only through h. Order 3 in a block of dimension 5 gives
    // 3 parameters with the leading variance and 2 without.
    case TVL_COV_TOEP: return std::min(U, b->order) + h - 1;
    case 8: return 1;
    case 9: case 11: return U + h;
    case 10: return h + 1;
    case TVL_COV_ARMA: return 2 + h;
    case TVL_COV_FA: {
      // Loadings above the diagonal of the first q rows do not exist. With U = 4 and q = 2 there
      // are 8 - 1 = 7 loadings, and faVariant adds the diagonal parameters.
      const int32_t q = std::min(b->order, U);
      b->order = q;
      return U * q - q * (q - 1) / 2 + b->faVariant;
    }
    case TVL_COV_LIN: return b->order;
    case TVL_COV_TOEPH: return U + std::min(U, b->order) - 1;
    case TVL_COV_ARMAH: return U + 2;
    // U variances and U - 1 correlations between neighbours: 5 parameters for U = 3.
    case TVL_COV_ANTE: return 2 * U - 1;
    // The triangle of the first factor plus a single parameter for the second; kronDimA = 2 gives
    // 3 + 1 = 4.
    case TVL_COV_UN_AR: case TVL_COV_UN_CS: return b->kronDimA * (b->kronDimA + 1) / 2 + 1;
    case TVL_COV_UN_UN: return b->kronDimA * (b->kronDimA + 1) / 2 + b->kronDimB * (b->kronDimB + 1) / 2;
    case TVL_COV_RSMOOTH: case TVL_COV_PSPLINE: return 1;
    default: return 0;
  }
}

namespace {

// Tells whether the order of the rows within the block matters, which RandSet uses for its warning
// on excluded observations. A TOEP of order 1 has no off-diagonal band and so does not count.
bool structured(const TvlRandomEffect* b) {
  switch (b->structure) {
    case TVL_COV_VC: case TVL_COV_CS: case TVL_COV_LIN: case TVL_COV_RSMOOTH: case TVL_COV_PSPLINE: return false;
    case TVL_COV_TOEP: return b->order > 1;
    default: return true;
  }
}

// The largest number of observations of a subject.
int64_t largestSubject(const TvlProcState* s) {
  // When the loader reports no row capacity, the number of used observations serves as an upper
  // bound.
  const int64_t rows = tvlLoadRowCapacity(s);
  return rows > 0 ? rows : s->nObsUsed;
}

// The two factors of a Kronecker structure: the levels of the effect's
// first classification variable and of the rest.
void kroneckerDims(TvlRandomEffect* b) {
  if (b->kronDimA > 0 && b->kronDimB > 0) return;
  const LevelizeEffect* e = b->effect;
  const int32_t U = b->dim;
  int32_t a = 0;
  if (e && e->model && e->classCount > 0 && e->classVars) {
    const LevelizeClassVar* v = &e->model->classVars[e->classVars[0]];
    a = v->levelCount;
  }
  // The first factor must divide the dimension. A dimension of 12 with 3 levels splits into 3 x 4;
  // with 5 levels it falls back to 1 x 12.
  if (a <= 0 || U % a != 0) a = 1;
  b->kronDimA = a;
  b->kronDimB = U / a;
}

// With one response variable and a GROUP= effect of that variable alone: the
// response's reference level (its last level when none is set), else -1.
int32_t responseReferenceLevel(const TvlProcState* s, const LevelizeEffect* group) {
  const LevelizeClassVar* response = s->response ? s->response->classVar : nullptr;
  if (!response || !group || group->classCount != 1 || group->contCount != 0 || !group->classVars || !group->model)
    return -1;
  // The effect's own class variable may be a different object from the response's, so the two also
  // match when they stand for the same host variable number.
  const LevelizeClassVar* v = &group->model->classVars[group->classVars[0]];
  const bool same =
      v == response || (v->hostVar && response->hostVar && v->hostVar->number == response->hostVar->number);
  if (!same) return -1;
  const int32_t levels = response->levelCount;
  // With 3 levels and no reference set the result is 2, the index of the last level.
  return response->refLevel >= 0 && response->refLevel < levels ? response->refLevel : levels - 1;
}

// The Matern cache of an SP(MAT) block, for the step; a cache of an earlier
// BY group is emptied and takes this group's group levels.
void maternCacheFor(TvlRandomEffect* b) {
  // The cache comes from the session pool, unlike the parameter list, which covAlloc takes from
  // the work pool. It hangs on the block and is found again by the next BY group.
  MemPool* pool = qorGcb()->sessionPool;
  MaternCache* c = b->matern;
  if (!c) {
    c = static_cast<MaternCache*>(vmalcp_handler(pool, sizeof(MaternCache), 0x3006));
    MaternRecord* r = c ? static_cast<MaternRecord*>(vmalcp_handler(pool, sizeof(MaternRecord), 0x3006)) : nullptr;
    if (!c || !r) qorOutOfMemory();
    c->cacheOn = 1;
    c->request = r;
    b->matern = c;
  }
  tvlMaternRelease(c);
  const int32_t levels = std::max(1, b->groupLevels);
  // 16 bytes per group level hold its two doubles, rho and nu.
  c->lastParms = static_cast<double*>(vmalcp_handler(pool, 16 * (int64_t)levels, 0x3006));
  if (!c->lastParms) qorOutOfMemory();
  // NaN compares unequal to any number, so the first refresh cannot mistake these slots for
  // unchanged parameters.
  for (int32_t k = 0; k < 2 * levels; k++) c->lastParms[k] = std::nan("");
  c->resetPending = 1;
}

}  // namespace

// Returns the keyword for the log when RandSet must refuse the block, and null when the structure
// can be used.
const char* tvlRefusedStructure(const TvlRandomEffect* b) {
  switch (b->structure) {
    case 8: case 9: case 10: case 11: case 12: return "an unnamed structure";
    case TVL_COV_ARMAH: return "ARMAH(1,1)";
    case TVL_COV_GANTE: return "GANTE";
    case TVL_COV_SP:
      switch (b->order) {
        case TVL_SP_LINPOW: return "SP(LINPOW)";
        case TVL_SP_EXPGA: return "SP(EXPGA)";
        case TVL_SP_GAUGA: return "SP(GAUGA)";
        case TVL_SP_SPHGA: return "SP(SPHGA)";
        default: return nullptr;
      }
    default: return nullptr;
  }
}

// The list is walked to its tail on each call. Ordinal 0 fills the existing head and links
// nothing, so the parameter at position 0 has to be added first and only once.
TvlCovParm* AddNewCovParm(TvlProcState* s, TvlCovParm* head, TvlRandomEffect* block, LevelizeEffect* subjectEffect,
                          LevelizeEffect* groupEffect, int32_t ordinal, int32_t j, int32_t g, int16_t active) {
  TvlCovParm* last = head;
  while (last->next) last = last->next;
  TvlCovParm* p = head;
  if (ordinal > 0) {
    p = static_cast<TvlCovParm*>(covAlloc(s, sizeof(TvlCovParm)));
    last->next = p;
    p->prev = last;
  }
  p->effect = block->effect;
  // The effects are kept only when the block itself names them, whatever the caller passed.
  p->groupEffect = block->groupIndex < 0 ? nullptr : groupEffect;
  p->subjectEffect = block->subjectIndex < 0 ? nullptr : subjectEffect;
  p->ordinal = ordinal;
  p->groupLevel = g;
  p->indexInBlock = j;
  p->residual = block->side;
  p->block = block;
  p->active = active;
  p->structCode = block->structure;
  p->isVariance = 0;
  p->scaleKind = 0;
  const int32_t code = block->structure, U = block->dim, h = block->hasVariance ? 1 : 0;
  // With a profiled scale each parameter is marked by how it moves with that scale: 1 for a
  // variance or covariance, 2 for a quantity that enters squared or in products, 0 for a
  // correlation or a range.
  if (s->scaleHandling == 2) {
    // The first R-side variance without GROUP= and SUBJECT= becomes the profiled scale itself. The
    // state flag keeps a second one from being marked; RandSet later moves the marked record to
    // the end of the list.
    if (!s->profiledScaleFound && block->side &&
        (code == TVL_COV_VC || code == TVL_COV_RSMOOTH || code == TVL_COV_PSPLINE) && block->groupIndex < 0 &&
        block->subjectIndex < 0) {
      p->profiledScale = 1;
      p->isVariance = 1;
      p->scaleKind = 1;
      s->profiledScaleFound = 1;
    }
    switch (code) {
      // Only the leading variance is on the scale of the data. A block without one has nothing
      // here to rescale.
      case TVL_COV_AR: case TVL_COV_SP: case TVL_COV_ARMA: p->scaleKind = h == 1 && j == 0 ? 1 : 0; break;
      // The first U parameters are variances and the ones after them are correlations.
      case TVL_COV_ARH: case TVL_COV_CSH: case TVL_COV_TOEPH: case TVL_COV_ARMAH: case TVL_COV_ANTE:
      case TVL_COV_UNR:
        p->scaleKind = j < U ? 1 : 0;
        break;
      // The diagonal parameters come first and are proportional to the scale. The loadings enter
      // as products of two, so each moves with its square root, as do the CHOL entries below.
      case TVL_COV_FA: p->scaleKind = j < block->faVariant ? 1 : 2; break;
      case TVL_COV_CHOL: p->scaleKind = 2; break;
      default: p->scaleKind = 1; break;
    }
  }
  // The name.
  if (isSmoother(code)) {
    // Smoothers stay unnamed here; RandSet names them in its last step from the first record of
    // the statement.
    p->name = nullptr;
    if (block->side) p->isVariance = 1;
    return p;
  }
  if (code == TVL_COV_VC) {
    const char* name = block->effect && block->effect->name ? block->effect->name : "";
    const size_t n = std::strlen(name);
    // The effect name is copied at full length, outside the 16-character buffer used for the other
    // structures.
    p->name = static_cast<char*>(covAlloc(s, (int64_t)n + 1));
    std::memcpy(p->name, name, n + 1);
    if (block->side) p->isVariance = 1;
    return p;
  }
  char text[64] = "";
  int32_t r = 0, c = 0;
  auto variance = [&] { return h == 1 && j == 0; };
  switch (code) {
    case TVL_COV_CS:
      std::snprintf(text, sizeof text, "%s", variance() ? "Variance" : "CS");
      p->isVariance = variance();
      break;
    case TVL_COV_UN:
      // The parameters run along the rows of the lower triangle, so j = 4 becomes UN(3,2).
      tvlUnpack(j, &r, &c);
      std::snprintf(text, sizeof text, "UN(%d,%d)", r + 1, c + 1);
      p->isVariance = r == c;
      break;
    case TVL_COV_AR:
      std::snprintf(text, sizeof text, "%s", variance() ? "Variance" : "AR(1)");
      p->isVariance = variance();
      break;
    case TVL_COV_ARH: case TVL_COV_HF: case TVL_COV_CSH:
      if (j < U) std::snprintf(text, sizeof text, "Var(%d)", j + 1);
      else std::snprintf(text, sizeof text, "%s", code == TVL_COV_ARH ? "ARH(1)" : code == TVL_COV_HF ? "HF" : "CSH");
      p->isVariance = j < U;
      break;
    case TVL_COV_TOEP:
      // Bands are numbered from the diagonal as 1, so the first correlation is TOEP(2) either way:
      // j = 1 behind a variance, j = 0 without one.
      if (variance()) std::snprintf(text, sizeof text, "Variance");
      else std::snprintf(text, sizeof text, "TOEP(%d)", h ? j + 1 : j + 2);
      p->isVariance = variance();
      break;
    case TVL_COV_SP: {
      p->isVariance = variance();
      if (variance()) {
        std::snprintf(text, sizeof text, "Variance");
        break;
      }
      static const char* const kNames[] = {"",         "SP(POW)", "SP(SPH)", "SP(EXP)", "SP(GAU)",
                                           "SP(LIN)",  "SP(LINL)", "",       "",        "",
                                           "SP(MAT)",  "SP(LEAR)", "SP(EXPGA)", "SP(GAUGA)", "SP(SPHGA)"};
      const int32_t t = block->order;
      if (t == TVL_SP_POWA) {
        // Parameters past the variance run over the coordinates. The prefix takes 9 characters,
        // and cutting the coordinate name to 7 fills the 16 that the name can hold.
        const int32_t k = j - h;
        const char* name = block->coordNames && k < block->coordinateCount ? block->coordNames[k] : "";
        std::snprintf(text, sizeof text, "SP(POWA) %.*s", 7, name);
      } else if (t == TVL_SP_MAT || t == TVL_SP_LEAR) {
        // The first parameter after the variance carries the structure's name, and the second is
        // named by its role.
        std::snprintf(text, sizeof text, "%s", j == h ? kNames[t] : t == TVL_SP_MAT ? "Smoothness" : "Decay");
      } else if (t >= TVL_SP_EXPGA && t <= TVL_SP_SPHGA) {
        std::snprintf(text, sizeof text, "%s", j == h ? kNames[t] : j == h + 1 ? "Scale" : "Angle");
      } else if (t >= 1 && t <= 14) {
        std::snprintf(text, sizeof text, "%s", kNames[t]);
      }
      break;
    }
    case TVL_COV_ARMA:
      std::snprintf(text, sizeof text, "%s", variance() ? "Variance" : j == h ? "Rho" : "Gamma");
      p->isVariance = variance();
      break;
    case TVL_COV_FA: {
      // Three stretches follow one another: nf diagonal parameters, the triangle of the first q
      // rows, then full rows of q loadings. With nf = 4 and q = 2, j = 4 to 6 fill the triangle, j
      // = 7 has e = 0 and becomes FA(3,1), and j = 9 has e = 2 and becomes FA(4,1).
      const int32_t nf = block->faVariant, q = block->order;
      if (j < nf) {
        std::snprintf(text, sizeof text, "FA(%d)", j + 1);
      } else if (j - nf < q * (q + 1) / 2) {
        tvlUnpack(j - nf, &r, &c);
        std::snprintf(text, sizeof text, "FA(%d,%d)", r + 1, c + 1);
      } else {
        const int32_t e = j - q * (q + 1) / 2 - nf;
        std::snprintf(text, sizeof text, "FA(%d,%d)", q + e / q + 1, e % q + 1);
      }
      break;
    }
    case TVL_COV_LIN: std::snprintf(text, sizeof text, "LIN(%d)", j + 1); break;
    case TVL_COV_TOEPH:
      if (j < U) std::snprintf(text, sizeof text, "Var(%d)", j + 1);
      else std::snprintf(text, sizeof text, "TOEPH(%d)", j - U + 1);
      p->isVariance = j < U;
      break;
    case TVL_COV_ARMAH:
      if (j < U) std::snprintf(text, sizeof text, "Var(%d)", j + 1);
      else std::snprintf(text, sizeof text, "%s", j == U ? "RHO" : "GAMMA");
      p->isVariance = j < U;
      break;
    case TVL_COV_ANTE:
      if (j < U) std::snprintf(text, sizeof text, "Var(%d)", j + 1);
      else std::snprintf(text, sizeof text, "Rho(%d)", j - U + 1);
      p->isVariance = j < U;
      break;
    case TVL_COV_UNR:
      if (j < U) {
        std::snprintf(text, sizeof text, "Var(%d)", j + 1);
      } else {
        // The correlations are a triangle without its diagonal, hence the row shift of 2: j = U
        // becomes Corr(2,1).
        tvlUnpack(j - U, &r, &c);
        std::snprintf(text, sizeof text, "Corr(%d,%d)", r + 2, c + 1);
      }
      p->isVariance = j < U;
      break;
    case TVL_COV_UN_AR: case TVL_COV_UN_CS: case TVL_COV_UN_UN: {
      // The first M parameters belong to the first factor. With a = 2, M is 3, so j = 3 opens the
      // second factor: UN2(1,1) for UN_UN, or the single AR(1) or CS parameter.
      const int32_t a = block->kronDimA, M = a * (a + 1) / 2;
      const bool second = j >= M;
      if (!second) {
        tvlUnpack(j, &r, &c);
        std::snprintf(text, sizeof text, code == TVL_COV_UN_UN ? "UN1(%d,%d)" : "UN(%d,%d)", r + 1, c + 1);
      } else if (code == TVL_COV_UN_UN) {
        tvlUnpack(j - M, &r, &c);
        std::snprintf(text, sizeof text, "UN2(%d,%d)", r + 1, c + 1);
      } else {
        std::snprintf(text, sizeof text, "%s", code == TVL_COV_UN_AR ? "AR(1)" : "CS");
      }
      break;
    }
    case TVL_COV_CHOL:
      tvlUnpack(j, &r, &c);
      std::snprintf(text, sizeof text, "CHOL(%d,%d)", r + 1, c + 1);
      break;
    default:
      break;
  }
  // 17 bytes of blanks with the name written at the start.
  p->name = static_cast<char*>(covAlloc(s, 17));
  std::memset(p->name, ' ', 16);
  // Longer names are cut at 16 characters, which leaves the last of the 17 bytes for the
  // terminator.
  const size_t n = std::min<size_t>(std::strlen(text), 16);
  std::memcpy(p->name, text, n);
  p->name[n] = 0;
  if (n == 0) p->name[16] = 0;
  return p;
}

int32_t FindMaxSubLevel(TvlProcState* s, const TvlRandomEffect* r, int32_t* maxCount) {
  const int32_t processing = processingSubject(s);
  // Within a processing subject its own effect has exactly one level, and that level holds all of
  // the subject's rows.
  if (r->subjectIndex == processing) {
    *maxCount = (int32_t)largestSubject(s);
    return 1;
  }
  *maxCount = 0;
  // Without the per-subject counts nothing can be measured. RandSet raises the returned 0 to 1
  // before it sizes a block with it.
  if (r->subjectIndex < 0 || !s->subjectModel || !s->subjectInfo || !s->subjectInfo->levelCounts) return 0;
  // The record's subject effect in the per-subject count arrays: after the
  // levels of the subject effects before it, the processing one skipped.
  int64_t offset = 0;
  // With processing effect 0, and effects 1 and 2 of 4 and 6 levels, the counts of effect 2 start
  // at offset 4.
  for (int32_t e = 0; e < r->subjectIndex; e++)
    if (e != processing) offset += s->subjectModel->effects[e].levelCount;
  if (processing < 0 || s->subjectModel->effects[processing].levelCount <= 0) return 0;
  const int32_t levels = s->subjectModel->effects[r->subjectIndex].levelCount;
  const int64_t width = s->subjectInfo->levelCountWidth;
  int32_t best = 0;
  for (int64_t subject = 0; subject < s->subjectModel->effects[processing].levelCount; subject++) {
    // Each processing subject owns one row of width counts. If its slice is {2, 0, 3}, two levels
    // are occupied and the largest count is 3.
    const int32_t* counts = s->subjectInfo->levelCounts + subject * width + offset;
    int32_t occupied = 0;
    for (int32_t l = 0; l < levels; l++) {
      if (counts[l] > 0) occupied++;
      *maxCount = std::max(*maxCount, counts[l]);
    }
    best = std::max(best, occupied);
  }
  return best;
}

// Works in one pass per side: the records of a statement accumulate sizes, and its last record
// completes the block and adds its parameters. Scale, the move of the profiled scale and Residual
// then follow in that order, since each reads the counts the previous one left. The counters are
// reset here because the function runs once per BY group.
int32_t RandSet(TvlProcState* s) {
  // The records of the statements; a residual record of an earlier BY group goes.
  if (s->parsedRecordCount == 0) s->parsedRecordCount = s->randomRecordCount;
  s->randomRecordCount = s->parsedRecordCount;
  TvlRandomEffect* records = s->randomRecords;
  // Taken before step 12 can append its residual record, so the loops over count do not meet that
  // record.
  const int32_t count = s->randomRecordCount;
  // 1. Set-up.
  s->subjectRandomColumns = 0;
  s->gSideParmCount = 0;
  s->rSideParms = s->rSideParmTotal = 0;
  s->profiledScaleFound = 0;
  // R-side parameters that the R-side counters leave out (Dimensions counts them).
  s->extraRSide[0] = s->extraRSide[1] = 0;
  s->partialUnstructured = 0;
  s->profiledParmCount = 0;
  s->residualParmCount = 0;
  // The head exists even when no statement has a parameter. It then stays blank, and appendParm
  // fills it instead of linking a second record.
  s->covParmList = static_cast<TvlCovParm*>(covAlloc(s, sizeof(TvlCovParm)));
  TvlCovParm* head = s->covParmList;
  int32_t P = 0;
  int64_t C = 0;
  bool refused = false;
  bool observationOrder = false;
  const int32_t processing = processingSubject(s);
  const bool severalSubjects = processing >= 0 && s->subjectModel && s->subjectModel->effectCount > 1;
  // 2. G-side records, then R-side records.
  for (int32_t side = 0; side < 2; side++) {
    // Running values of the current statement: w is the 1-based position of the record, U the
    // block's columns, V the Z columns of one processing subject and S those over the subjects.
    int32_t w = 0, U = 0;
    int64_t V = 0, S = 0;
    TvlRandomEffect* first = nullptr;
    int32_t excludedLevel = -1;
    for (int32_t i = 0; i < count; i++) {
      TvlRandomEffect* r = &records[i];
      // Finishing the G side before the R side gives the parameter vector its order, whatever the
      // order of the statements.
      if (r->side != side) continue;
      if (r->firstOfStatement) {
        first = r;
        excludedLevel = -1;
        // One array per statement; its other records are pointed to it, so an offset stored
        // through the first record is seen by the rest.
        r->colOffsets = static_cast<int32_t*>(covAlloc(s, 4 * (int64_t)std::max(1, r->effectCount)));
        w = 1;
        U = 0;
        V = S = 0;
      }
      if (!first) first = r;
      if (r->implicitResidual) r->byObservation = 1;
      // 3. Levels.
      const LevelizeEffect* subject = subjectEffectOf(s, r);
      const LevelizeEffect* group = groupEffectOf(s, r);
      r->subjectLevels = subject ? std::max(1, subject->levelCount) : 1;
      r->groupLevels = group ? std::max(1, group->levelCount) : 1;
      // GROUP= of the response alone leaves out the response's reference level.
      if (const int32_t ref = responseReferenceLevel(s, group); ref >= 0) {
        if (group->levelCount <= 0) r->groupLevels = std::max(1, s->response->classVar->levelCount);
        // Either the level leaves the count and gets no parameters, or it stays and its parameters
        // are only marked inactive. The second way keeps their positions in the vector.
        if (s->dropReferenceGroup) r->groupLevels = std::max(1, r->groupLevels - 1);
        else excludedLevel = ref;
      }
      // 4. Effect columns.
      int32_t d;
      // A smoother's columns belong to the statement as a whole. They are counted once, on its
      // last record, and its other records contribute 0.
      if (r->radial || r->pspline || isSmoother(r->structure)) d = r->lastOfStatement ? r->smootherCols : 0;
      else d = r->effect ? std::max(1, r->effect->levelCount) : 1;
      // 5. Z columns and sub-blocks.
      if (side == 0) {
        // The data are one subject, so the levels of SUBJECT= and GROUP= become columns
        // themselves: 3 effect columns, 4 subjects and 2 groups give 24.
        if (processing < 0) {
          r->subLevels = 1;
          r->zCols = d * r->subjectLevels * r->groupLevels;
          S += r->zCols;
        } else if (!severalSubjects) {
          // Z is held for one subject at a time here. With d = 2, no GROUP= and 10 subjects, zCols
          // is 2 while S grows by 20.
          r->subLevels = 1;
          r->zCols = d * r->groupLevels;
          S += (int64_t)r->groupLevels * s->subjectCount * d;
        } else {
          int32_t most = 0;
          r->subLevels = std::max(1, FindMaxSubLevel(s, r, &most));
          // The subject effect differs from the processing one, so several of its levels can occur
          // within one subject. Room is made for the largest number of levels occupied at once.
          r->zCols = r->subLevels * d * r->groupLevels;
          S += (int64_t)r->groupLevels * s->subjectCount * d;
        }
        V += r->zCols;
      } else {
        r->subLevels = std::max(1, r->subLevels);
        const bool byObs = first->byObservation != 0;
        const bool subSubjects = s->subjectInfo ? s->subjectInfo->subSubjecting != 0 : s->subSubjectMode != 0;
        if (!severalSubjects) {
          if (!subSubjects) {
            // An R-side block is as large as the rows it covers: all used rows when the data are
            // one subject, the largest subject when rows are ordered by observation, and otherwise
            // the levels of the effect.
            d = processing < 0 ? (int32_t)s->nObsUsed : byObs ? (int32_t)largestSubject(s) : d;
          } else if (!s->subSubjectSizes) {
            d = byObs ? (int32_t)largestSubject(s) : d;
            r->subLevels = 1;
          } else {
            r->subLevels = s->subjectInfo && s->subjectInfo->subCounts ? std::max(1, s->subjectInfo->subCounts[0]) : 1;
          }
        } else if (r->subjectIndex == processing) {
          d = (int32_t)largestSubject(s);
          r->subLevels = 1;
        } else {
          int32_t most = 0;
          // Here the block covers one level of the R-side subject effect, so its dimension is the
          // largest row count of a level and subLevels the largest number of levels in one
          // processing subject.
          r->subLevels = std::max(1, FindMaxSubLevel(s, first, &most));
          d = std::max(most, 1);
        }
      }
      r->effectCols = d;
      // Each entry is the end of its effect's columns, not the start: effects of 2, 3 and 1
      // columns store 2, 5, 6.
      first->colOffsets[w - 1] = (w > 1 ? first->colOffsets[w - 2] : 0) + d;
      if (r != first) r->colOffsets = first->colOffsets;
      w++;
      U += d;
      // Earlier records only add to the sums. What follows needs the full U, V and S and runs once
      // per statement.
      if (!r->lastOfStatement) continue;
      // 6. The completed block.
      TvlRandomEffect* b = r;
      b->dim = U;
      if (s->keepGroupLevels) b->groupLevelsCopy = b->groupLevels;
      // Resolved before the parameters are counted, since faVariant is added directly to their
      // number and also separates them when they are named.
      if (b->structure == TVL_COV_FA && b->faVariant == TVL_FULL_ORDER) b->faVariant = U;
      // A leading variance where the block carries the scale (always G-side).
      // R-side VC with SUBJECT= has one only then.
      b->hasVariance = (int16_t)(side == 0 ? optionalVariance(b->structure)
                                           : (optionalVariance(b->structure) || b->structure == TVL_COV_VC) &&
                                                 b->carriesScale);
      // Both factor dimensions enter the parameter count, so they must be set before
      // tvlParmsPerLevel runs.
      if (b->structure >= TVL_COV_UN_AR && b->structure <= TVL_COV_UN_UN) kroneckerDims(b);
      if (b->structure == TVL_COV_SP && b->order == TVL_SP_MAT) maternCacheFor(b);
      if (const char* keyword = tvlRefusedStructure(b)) {
        // The loop goes on after a refusal so that the other refused structures are logged too;
        // the return comes once both sides are done.
        xpmlog(kCatalog, kTvlRefusedStructureMessage, keyword);
        refused = true;
      }
      const int32_t np = tvlParmsPerLevel(b);
      b->dim = U;
      // Held by its diagonal: a G of one column, or of variance components
      // (diagonal by their structure, however many levels they have).
      b->singleColumn = (int16_t)(side == 0 && (U == 1 || b->structure == TVL_COV_VC));
      if (side == 1 && structured(b) && first->byObservation) observationOrder = true;
      // 7. The LIN coefficient matrices.
      if (b->structure == TVL_COV_LIN) {
        const int32_t t = side == 1 ? b->effectCols : (int32_t)V;
        const int32_t rc = tvlReadLinData(s, b, t);
        if (rc) {
          raiseStatus(s);
          return rc;
        }
      }
      // 8. Parameters.
      LevelizeEffect* subjectFx = subjectEffectOf(s, b);
      LevelizeEffect* groupFx = groupEffectOf(s, b);
      for (int32_t g = 0; g < b->groupLevels; g++)
        for (int32_t j = 0; j < np; j++) {
          // A VC variance belongs to the record of its own effect. This relies on the records of a
          // statement lying next to each other in the array.
          TvlRandomEffect* owner = b->structure == TVL_COV_VC ? first + j : b;
          // The ordinal is the position in the vector: with P = 3 and np = 2, parameter 1 of group
          // level 1 gets 3 + 2 + 1 = 6.
          AddNewCovParm(s, head, owner, subjectFx, groupFx, P + g * np + j, j, g, g == excludedLevel ? 0 : 1);
        }
      b->parmCount = np * b->groupLevels;
      b->firstParm = first->firstParm = P;
      b->firstZCol = (int32_t)C;
      C += S;
      P += b->parmCount;
      b->zColsTotal = (int32_t)V;
      // Only the last record was completed. The others take its fields, so code that holds any
      // record of the statement reads the same dimensions, parameters and offsets. P has already
      // moved on, hence the subtraction.
      for (TvlRandomEffect* e = first; e <= b; e++) {
        e->zColsTotal = (int32_t)V;
        e->firstParm = P - b->parmCount;
        e->colOffsets = first->colOffsets;
        if (e != b) {
          e->dim = U;
          e->groupLevels = b->groupLevels;
          e->hasVariance = b->hasVariance;
        }
      }
      // A block without parameters is reported but does not stop the set-up.
      if (np == 0) xpmlog(kCatalog, 436);
      if (side == 0) {
        s->gSideParmCount += b->parmCount;
        s->subjectRandomColumns += b->zColsTotal;
      } else {
        s->rSideParms += b->parmCount;
        s->rSideParmTotal += b->parmCount;
      }
      if (((b->structure == TVL_COV_UN || b->structure == TVL_COV_UNR || b->structure == TVL_COV_CHOL) &&
           b->order < U) ||
          b->structure == TVL_COV_UN_UN)
        s->partialUnstructured = 1;
      // This test ends the set-up at once, without waiting for the remaining statements as a
      // refused structure does.
      if (b->structure == TVL_COV_SP && b->order > TVL_SP_LEAR && b->coordinateCount != 2) {
        xpmlog(kCatalog, 39);
        raiseStatus(s);
        return 1;
      }
      first = nullptr;
    }
  }
  if (refused) {
    raiseStatus(s);
    return 1;
  }
  // 9. Counts; the warning on observation-order structures with excluded
  // observations.
  s->covParmCount = P;
  s->covParmPackedSize = (int64_t)P * (P + 1) / 2;
  if (observationOrder && tvlExcludedObservations(s)) xpmlog(kCatalog, 799);
  auto appendParm = [&](TvlRandomEffect* block) {
    TvlCovParm* last = head;
    while (last->next) last = last->next;
    // Count, name and code together show that no one has used the head. The name alone would not
    // do, because a smoother in the head is still unnamed at this point.
    const bool useHead = s->covParmCount == 0 && head->name == nullptr && head->structCode == 0;
    TvlCovParm* p = head;
    if (!useHead) {
      p = static_cast<TvlCovParm*>(covAlloc(s, sizeof(TvlCovParm)));
      last->next = p;
      p->prev = last;
      p->ordinal = last->ordinal + 1;
    }
    p->block = block;
    p->residual = 1;
    p->active = 1;
    p->isVariance = 1;
    return p;
  };
  // 10. "Scale".
  if (s->scaleAsCovParm || s->scaleParmRequested) {
    TvlCovParm* p = appendParm(nullptr);
    // The count equals the next free position, as the counted parameters are numbered from 0.
    p->ordinal = (int32_t)s->covParmCount;
    p->structCode = TVL_COV_SCALE;
    p->name = static_cast<char*>(covAlloc(s, 6));
    std::memcpy(p->name, "Scale", 6);
    // Only a scale that is itself a covariance parameter adds to the R-side counters; one that was
    // merely requested adds to the total alone.
    if (s->scaleAsCovParm) {
      s->rSideParms++;
      s->rSideParmTotal++;
    }
    s->covParmCount++;
  }
  // 11. The profiled residual scale moves to the end.
  TvlCovParm* profiled = nullptr;
  // The profiled scale leaves the counts but stays in the list as its last record. tvlcovp depends
  // on this: it stores the scale at covParmVector[covParmCount], just past the counted parameters.
  if (s->rSideParms > 0 && s->profiledScaleFound) {
    int32_t moved = 0;
    for (TvlCovParm* p = head; p; p = p->next) {
      if (p->profiledScale && !profiled) {
        profiled = p;
        moved = 1;
        s->profiledParmCount = 1;
        p->scaleKind = 1;
        p->isVariance = 1;
        s->covParmCount--;
        s->rSideParms--;
        s->rSideParmTotal--;
        s->extraRSide[0] = 1;
        if (s->distTable && s->distCode >= 1 && s->distCode <= TVL_DIST_CODES &&
            s->distTable->scaleParameterOf[s->distCode - 1] == -1)
          s->distTable->scaleParameterOf[s->distCode - 1] = s->scaleInR;
      } else {
        // Records behind the profiled one close the gap. With ordinals 0, 1, 2, 3 and the scale at
        // 1, the later two become 1 and 2, and the scale takes 3 at the end.
        p->ordinal -= moved;
      }
    }
    if (profiled && profiled->next) {
      TvlCovParm* last = profiled;
      while (last->next) last = last->next;
      // The profiled record may be the head. The state's pointer and the local head must then both
      // move, because the passes below and appendParm start from head.
      if (profiled->prev) profiled->prev->next = profiled->next;
      else s->covParmList = head = profiled->next;
      profiled->next->prev = profiled->prev;
      profiled->prev = last;
      profiled->next = nullptr;
      last->next = profiled;
      profiled->ordinal = last->ordinal + 1;
    }
  }
  // 12. "Residual".
  const int32_t R = s->rSideStatementCount;
  // The mode is 0 for no Residual parameter, 1 for a parameter alone and 2 for a parameter with a
  // record of its own in the array of random effects.
  if (s->scaleInR == 0 || s->scaleAsCovParm || s->scaleParmRequested) {
    s->residualMode = s->scaleHandling == 2 && R > 0 && !s->residualSuppressed &&
                              !(R == s->residualParmCount && s->profiledScaleFound)
                          ? 1
                          : 0;
  } else {
    // Without scale handling there is no Residual; otherwise there is one, unless R-side
    // statements exist and it is suppressed.
    s->residualMode = s->scaleHandling == 0 ? 0 : (R == 0 || !s->residualSuppressed ? 1 : 0);
  }
  int32_t commonCode = 0;  // 0 none yet, -1 several
  for (int32_t i = 0; i < count; i++) {
    const TvlRandomEffect* r = &records[i];
    if (r->side != 1) continue;
    if (commonCode == 0) commonCode = r->structure;
    else if (commonCode != r->structure) commonCode = -1;
    // Such a CS block has only its covariance parameter, so the extra variance on the diagonal has
    // to come from a separate residual record.
    if (r->structure == TVL_COV_CS && !r->hasVariance && r->lastOfStatement) s->residualMode = 2;
    if (r->structure == TVL_COV_VC && r->subjectIndex < 0 && s->scaleInR && !s->residualSuppressed &&
        !s->scaleAsCovParm)
      s->residualMode = 2;
    // The scan ends as soon as a mode is set. If it was already 1 on entry, only the first R-side
    // record can still raise it to 2.
    if (s->residualMode) break;
  }
  if (s->residualMode) {
    TvlCovParm* p = appendParm(nullptr);
    if (p == head) p->ordinal = 0;
    p->structCode = TVL_COV_VC;
    p->indexInBlock = 0;
    p->profiledScale = p->scaleKind = (int16_t)(s->scaleHandling == 2 ? 1 : 0);
    const char* name = "Residual";
    // The structure is added to the name only when no R-side parameter is counted and none was
    // moved as profiled, so the plain name appears beside other R-side parameters.
    if (!(profiled || s->rSideParms > 0)) {
      switch (commonCode) {
        case TVL_COV_VC: name = "Residual (VC)"; break;
        case TVL_COV_SP: name = "Residual (SP)"; break;
        case TVL_COV_AR: name = "Residual (AR)"; break;
        case TVL_COV_TOEP: name = "Residual (TOEP)"; break;
        default: break;
      }
    }
    const size_t n = std::strlen(name);
    p->name = static_cast<char*>(covAlloc(s, (int64_t)n + 1));
    std::memcpy(p->name, name, n + 1);
    // Residual is now the last record and takes over as the profiled scale. The one moved there
    // before becomes an ordinary parameter again, so the decrements of step 11 are undone.
    if (p->profiledScale && p->prev && p->prev->profiledScale) {
      p->prev->profiledScale = 0;
      s->covParmCount++;
      s->rSideParms++;
      s->rSideParmTotal++;
      if (p->prev->block) p->prev->block->effectCount = 1;
    }
    if (s->residualMode == 2) {
      // The record is written just past those in use, so the array needs one spare slot beyond the
      // parsed records. The next BY group drops it by resetting the count to parsedRecordCount.
      TvlRandomEffect* pseudo = &records[s->randomRecordCount];
      std::memset(pseudo, 0, sizeof *pseudo);
      pseudo->structure = TVL_COV_VC;
      pseudo->groupIndex = pseudo->subjectIndex = -1;
      pseudo->side = 1;
      pseudo->firstOfStatement = pseudo->lastOfStatement = 1;
      pseudo->implicitResidual = 1;
      pseudo->effectCount = 1;
      pseudo->firstParm = s->randomRecordCount > 0 ? records[s->randomRecordCount - 1].firstParm + 1 : 0;
      pseudo->parmCount = 1;
      pseudo->effectCols = pseudo->dim = (int32_t)largestSubject(s);
      pseudo->subLevels = pseudo->subjectLevels = pseudo->groupLevels = 1;
      p->block = pseudo;
      s->randomRecordCount++;
    }
    s->residualParmCount++;
    s->profiledScaleFound = p->profiledScale;
    // The residual variance of R-side statements is one of their parameters.
    if (R > 0) s->extraRSide[1] = 1;
  }
  // 13. Distributions by observation need a response-grouped variance.
  if (s->distCode == 15 && s->scaleInR > 1 && s->covKind >= 2 && s->covKind <= 4) {
    bool variance = false, grouped = false;
    for (TvlCovParm* p = head; p; p = p->next) {
      if (!p->isVariance || !p->block) continue;
      variance = true;
      if (p->block->groupIndex >= 0 && tvlGroupIsDistributionVariable(s, p->block)) grouped = true;
    }
    // Variance parameters exist but none is grouped by the distribution variable, so the step ends
    // here instead of returning a code.
    if (variance && !grouped) {
      xpmlog(kCatalog, 128);
      tvlexit(3000, 0, s->compilerContext);
    }
  }
  // 14. Smoother names: Var[label].
  for (TvlCovParm* p = head; p; p = p->next) {
    if (!p->block || !isSmoother(p->structCode)) continue;
    const TvlRandomEffect* b = p->block;
    // The parameter points to the last record of its statement, while the label is built from the
    // first, so the walk goes back to it.
    const TvlRandomEffect* f = b;
    while (f > records && !f->firstOfStatement) f--;
    char label[40];
    const int32_t length = tvlsnam(label, sizeof label, f) - 1;
    // The 6 extra bytes are the four of "Var[", the closing bracket and the terminator.
    p->name = static_cast<char*>(covAlloc(s, length + 6));
    std::snprintf(p->name, (size_t)length + 6, "Var[%.*s]", length, label);
  }
  return 0;
}
