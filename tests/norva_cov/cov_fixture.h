// Builds the state a covariance routine sees after the model set-up: the
// context's tolerances and work records, the parameter vector, the structure
// descriptors with their dimensions, offsets and coordinates, weights and POM
// means. Structures are added in parameter order; each takes the next run of
// theta.
#pragma once
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "qor/hk_handle.h"
#include "qor/mempool.h"

#include "covariance/nrv_cov_kernels.h"
#include "state/nrv_context.h"

namespace covtest {

// Shape of one structure: code (as the covariance code sees it: FA0/FA1 are
// code 14 with faKind 0/1), dimension, order (band, FA/LIN order, SP
// sub-type), own variance, SP coordinates or local-model columns.
struct Shape {
  int code;
  int dim = 1;
  int order = 1;
  int hasVar = 0;
  int nCoords = 0;   // SP coordinates; local EXP/QUAD: dataStride
  int dimA = 0, dimB = 0;
  int faKind = -1;   // -1: FA(q) with dim diagonal parameters
};

// Parameter count of a structure of that shape.
int parmCount(const Shape& s);

class CovFixture {
 public:
  explicit CovFixture(int maternCapacity = 0);
  ~CovFixture();
  CovFixture(const CovFixture&) = delete;
  CovFixture& operator=(const CovFixture&) = delete;

  NrvContext* ctx() { return ctx_; }
  // Adds a structure with its parameters (parmCount(shape) of them) and,
  // for SP and local models, its data rows (nCoords or dataStride per row).
  NrvCovStruct* add(const Shape& s, const std::vector<double>& parms, const std::vector<double>& rows = {});
  double* theta() { return theta_.data(); }
  void setWeights(const std::vector<double>& w, int mode);
  void setPomMeans(const std::vector<double>& mu);
  void setLear(NrvCovStruct* cs, double dmin, double dmax);
  // LIN(q): q packed matrices of dimension dim, back to back.
  void setLin(NrvCovStruct* cs, const std::vector<double>& mats, bool rSide);
  MaternCache* matern() { return &matern_; }
  // A structure of the residual side: which data rows it holds and their
  // positions in it.
  void setResidualRows(NrvCovStruct* cs, const std::vector<int32_t>& present, const std::vector<int32_t>& position);
  // The subject's R blocks; sizes the block work areas for them.
  void setBlocks(const std::vector<int32_t>& sizes);
  // Makes the structures added so far the context's structure array.
  void publishStructures();

  // G side. A RANDOM structure repeated over `blocks` subject blocks (its
  // SP coordinates then cover dim x blocks rows).
  void setSubjectBlocks(NrvCovStruct* cs, int blocks);
  // After publishStructures: G's order from the RANDOM structures, G and
  // its work arrays.
  void setupG(bool diagonal);
  // The subject's Z: subjectSize rows of nColsZ.
  void setZ(const std::vector<double>& z);

  // Pools behind stepPool and workPool; whatever is still held is freed
  // with the fixture.
  struct TrackedMemPool {
    MemPool pool;
    std::set<void*>* live;
  };
  struct TrackedHKPool {
    HKPool pool;
    std::set<void*>* live;
  };

 private:
  NrvContext* ctx_;
  std::vector<double> theta_;
  std::deque<NrvCovStruct> structs_;
  std::deque<std::vector<double>> rows_;
  std::vector<double> weights_, pom_, powa_, lear_, linR_;
  std::deque<std::vector<double>> lin_;
  std::vector<double*> linPtrs_;
  MaternRecord request_{};
  MaternCache matern_{};
  AnisotropyRec aniso_{};
  std::vector<double> keys_, values_;
  std::deque<std::vector<int32_t>> rowArrays_;
  std::vector<NrvCovStruct> published_;
  std::vector<int32_t> blockSizes_;
  std::vector<double> blockV_, blockDeriv2_;
  std::vector<char> derivZero_;
  std::set<void*> live_;
  TrackedMemPool stepPool_{};
  TrackedHKPool workPool_{};
  std::vector<double> g_, gDeriv_, gDeriv2_, gDerivWork_, mmeRow_, z_;
  std::vector<char> pivotFlags_;
  std::vector<int32_t> rootExtent_;
};

}  // namespace covtest
