/*
 * Assembles in memory the context that covariance routines read: a zeroed record whose pointers
 * lead into containers the fixture owns. add appends a structure's parameters to theta and fills
 * its descriptor, setters that take a descriptor edit it further, publishStructures copies the
 * descriptors into the context's array, and setupG sizes G from that copy. Edits to a descriptor
 * therefore belong before publishStructures, and setupG after it. Blocks handed out by the two
 * pools are tracked in one shared set, from which the destructor frees what is left.
 */
#include "cov_fixture.h"

#include "qor_test.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace covtest {

namespace {

// The cast relies on the pool being the first member of TrackedMemPool, so that its address is
// also that of the wrapper holding the live set.
void* stepAllocate(MemPool* p, int64_t size, int64_t) {
  void* b = std::calloc(1, (size_t)size);
  reinterpret_cast<CovFixture::TrackedMemPool*>(p)->live->insert(b);
  return b;
}

int64_t stepFree(MemPool* p, void* b, int64_t, int64_t) {
  // The block leaves the set before it is freed, or the destructor would free it a second time.
  reinterpret_cast<CovFixture::TrackedMemPool*>(p)->live->erase(b);
  std::free(b);
  return 0;
}

void workDestroy(HKPool*) {}

void* workAllocate(HKPool* p, int64_t size, uint32_t) {
  void* b = std::calloc(1, (size_t)size);
  reinterpret_cast<CovFixture::TrackedHKPool*>(p)->live->insert(b);
  return b;
}

void workFree(HKPool* p, void* b) {
  reinterpret_cast<CovFixture::TrackedHKPool*>(p)->live->erase(b);
  std::free(b);
}

const HKPoolOps kWorkOps = {workDestroy, workAllocate, workFree};

}  // namespace

// The count fixes how much of theta a structure takes and so where the next one starts; a wrong
// count shifts the offsets of the structures added after it.
int parmCount(const Shape& s) {
  int m = s.dim, v = s.hasVar, t = s.order;
  switch (s.code) {
    case 1: case 8: return 1;
    case 2: return 1 + v;
    // The order plays no part here: dimension 4 with order 2 still has 10 parameters.
    case 3: return m * (m + 1) / 2;
    case 4: return 1 + v;
    case 5: case 16: case 17: return m + 1;
    case 6: return v + (m < t ? m : t) - 1;
    case 7:
      switch (t) {
        case 7: return v;
        case 8: return v + s.nCoords;
        case 9: return v + 2 * s.nCoords;
        case 10: case 11: case 12: return v + 2;
        case 13: case 14: case 15: return v + 3;
        default: return v + 1;
      }
    case 9: case 11: return v + m;
    case 10: return v + 1;
    case 12: return 0;
    case 13: return 2 + v;
    case 14: {
      int B = s.faKind < 0 ? m : s.faKind;
      // Each of the t factor columns loses the loadings above its diagonal, t(t-1)/2 in all.
      // Dimension 3, order 2 and faKind -1 give 2*3 + 3 - 1 = 8; dimension 4, order 2 and faKind 0
      // give 8 + 0 - 1 = 7.
      return t * m + B - t * (t - 1) / 2;
    }
    case 15: return t;
    case 18: return m + (m < t ? m : t) - 1;
    case 19: return m + 2;
    case 20: return 2 * m - 1;
    case 21: return m * (m + 1) / 2;
    case 22: return s.dimA * (s.dimA + 1) / 2 + 1;
    case 23: return s.dimA * (s.dimA + 1) / 2 + 1;
    case 24: return s.dimA * (s.dimA + 1) / 2 + s.dimB * (s.dimB + 1) / 2;
    default: return 0;
  }
}

CovFixture::CovFixture(int maternCapacity) {
  qortest::session();  // the host services the covariance code calls
  ctx_ = static_cast<NrvContext*>(std::calloc(1, sizeof(NrvContext)));
  ctx_->singularTol = 1.110223024625157e-12;
  ctx_->residVarMin = 1.110223024625157e-12;
  ctx_->covCacheStale = 1;
  powa_.assign(16, 0.0);
  ctx_->powaLogs = powa_.data();
  matern_.request = &request_;
  matern_.capFraction = 0.5;
  // Capacity 0 leaves cacheOn at zero and the key and value pointers null.
  if (maternCapacity > 0) {
    keys_.assign(maternCapacity, 0.0);
    values_.assign(6 * (size_t)maternCapacity, 0.0);
    matern_.keys = keys_.data();
    matern_.values = reinterpret_cast<double(*)[6]>(values_.data());
    matern_.capacity = maternCapacity;
    matern_.cacheOn = 1;
  }
  ctx_->maternWork = &matern_;
  aniso_.diffs = aniso_.diffStore;
  ctx_->anisoWork = &aniso_;
  // Room reserved up front keeps pointers obtained from theta() valid while later structures are
  // added, up to 4096 parameters in total.
  theta_.reserve(4096);
  stepPool_.pool.allocate = stepAllocate;
  stepPool_.pool.free = stepFree;
  stepPool_.live = &live_;
  ctx_->stepPool = &stepPool_.pool;
  workPool_.pool.ops = &kWorkOps;
  workPool_.live = &live_;
  ctx_->workPool = &workPool_.pool;
}

CovFixture::~CovFixture() {
  for (void* b : live_) std::free(b);
  std::free(ctx_);
}

void CovFixture::setSubjectBlocks(NrvCovStruct* cs, int blocks) {
  cs->blockSubjects = blocks;
  cs->nColumns = cs->dim * blocks;
}

// Counts the columns of the published structures off the residual side; a blockSubjects of 0
// counts as one block. Dimension 2 over 3 blocks gives q = 6 and h = 21.
void CovFixture::setupG(bool diagonal) {
  int64_t q = 0;
  for (const NrvCovStruct& s : published_)
    if (!s.residualSide) q += (int64_t)s.dim * (s.blockSubjects > 0 ? s.blockSubjects : 1);
  int64_t h = q * (q + 1) / 2;
  ctx_->nColsZ = (int32_t)q;
  ctx_->gPackedSize = h;
  ctx_->gDiagonal = diagonal ? 1 : 0;
  // The extra element keeps the arrays non-empty when there are no G columns.
  g_.assign((size_t)h + 1, 0.0);
  gDeriv_.assign((size_t)h + 1, 0.0);
  gDerivWork_.assign((size_t)h + 1, 0.0);
  gDeriv2_.assign((size_t)std::max(h, 2 * q * q) + 1, 0.0);
  mmeRow_.assign((size_t)q + 1, 0.0);
  pivotFlags_.assign((size_t)q + 1, 0);
  rootExtent_.assign((size_t)q + 1, 0);
  ctx_->gMatrix = g_.data();
  ctx_->gDeriv = gDeriv_.data();
  ctx_->gDeriv2 = gDeriv2_.data();
  ctx_->gDerivWork = gDerivWork_.data();
  ctx_->mmeRow = mmeRow_.data();
  ctx_->gPivotFlags = pivotFlags_.data();
  ctx_->gRootExtent = rootExtent_.data();
  ctx_->gMatrixForm = -1;
  ctx_->singcholTol = 1e-12;
}

void CovFixture::setZ(const std::vector<double>& z) {
  z_ = z;
  ctx_->zRows = z_.data();
}

// Descriptors and data rows sit in deques, so the pointers returned or stored here survive later
// calls.
NrvCovStruct* CovFixture::add(const Shape& s, const std::vector<double>& parms, const std::vector<double>& rows) {
  structs_.emplace_back();
  NrvCovStruct* cs = &structs_.back();
  std::memset(cs, 0, sizeof *cs);
  cs->code = s.code;
  cs->dim = s.dim;
  cs->order = s.order;
  cs->hasVariance = (int16_t)s.hasVar;
  cs->dimA = s.dimA;
  cs->dimB = s.dimB;
  cs->faKind = s.code == 14 ? (s.faKind < 0 ? s.dim : s.faKind) : 0;
  cs->nParms = parmCount(s);
  cs->parmOffset = (int32_t)theta_.size();
  if (s.code == 7) cs->nCoords = s.nCoords;
  cs->dataStride = s.code == 8 ? 1 : s.nCoords;
  theta_.insert(theta_.end(), parms.begin(), parms.end());
  // A short parameter vector is padded with zeros and a long one is cut, so the offsets agree with
  // parmCount.
  theta_.resize(cs->parmOffset + cs->nParms, 0.0);
  ctx_->theta = theta_.data();
  ctx_->nCovParms = (int32_t)theta_.size();
  if (!rows.empty()) {
    rows_.push_back(rows);
    cs->coordValues = rows_.back().data();
  }
  return cs;
}

void CovFixture::setWeights(const std::vector<double>& w, int mode) {
  weights_ = w;
  ctx_->weights = weights_.data();
  ctx_->haveWeight = w.empty() ? 0 : 1;
  ctx_->weightMode = mode;
}

void CovFixture::setPomMeans(const std::vector<double>& mu) {
  pom_ = mu;
  ctx_->pomMeans = pom_.data();
}

void CovFixture::setLear(NrvCovStruct* cs, double dmin, double dmax) {
  lear_ = {dmin, dmax};
  cs->learWork = lear_.data();
}

void CovFixture::setLin(NrvCovStruct* cs, const std::vector<double>& mats, bool rSide) {
  if (rSide) {
    linR_ = mats;
    ctx_->linRMatrices = linR_.data();
    ctx_->linRDim = cs->dim;
    return;
  }
  lin_.push_back(mats);
  linPtrs_.push_back(lin_.back().data());
  // linPtrs_ may move as it grows, so the context's pointer is renewed on each call.
  ctx_->linMatrices = linPtrs_.data();
  cs->linIndex = (int32_t)linPtrs_.size() - 1;
}

void CovFixture::setResidualRows(NrvCovStruct* cs, const std::vector<int32_t>& present,
                                 const std::vector<int32_t>& position) {
  rowArrays_.push_back(present);
  cs->obsPresent = rowArrays_.back().data();
  rowArrays_.push_back(position);
  cs->obsIndex = rowArrays_.back().data();
  cs->residualSide = 1;
}

void CovFixture::setBlocks(const std::vector<int32_t>& sizes) {
  blockSizes_ = sizes;
  ctx_->blockUsedCounts = blockSizes_.data();
  ctx_->nBlocks = (int32_t)sizes.size();
  int64_t n = 0;
  for (int32_t s : sizes) n += s;
  // One packed triangle over the summed order, not one per block: sizes 2 and 3 give n = 5 and 15
  // + 1 elements.
  blockV_.assign((size_t)(n * (n + 1) / 2 + 1), 0.0);
  blockDeriv2_.assign(blockV_.size(), 0.0);
  ctx_->blockV = blockV_.data();
  ctx_->blockVCap = (int64_t)blockV_.size();
  ctx_->blockDeriv2 = blockDeriv2_.data();
  ctx_->nObsLoaded = (int32_t)n;
}

void CovFixture::publishStructures() {
  // The context needs a contiguous array, which a deque is not. The copy is separate, so later
  // changes through the pointer add returned do not reach it.
  published_.assign(structs_.begin(), structs_.end());
  ctx_->covStructs = published_.data();
  ctx_->nCovStructs = (int32_t)published_.size();
  derivZero_.assign(theta_.size() + 1, 0);
  ctx_->derivZero = derivZero_.data();
}

}  // namespace covtest
