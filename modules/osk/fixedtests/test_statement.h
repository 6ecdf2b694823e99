// The TEST statement of the post-fit service: type 1, 2 and 3 tests of the
// model's fixed effects after the fit, with the hypothesis matrices built once
// per BY group and kept in the model state for later TEST statements.
#pragma once
#include <cstdint>

struct EffectSpec;
struct LMatrix;
struct MemPool;
struct OskContext;
struct OskLinear;
struct OskModelState;
struct ParsedStatement;

// What the model state keeps for the tests of one BY group (released with the
// model state's pool).
struct OskTestCache {
  uint8_t unavailable[3];      // type 1, 2, 3 cannot be had for this model
  uint8_t type2Intercept;      // the cached type 2 set holds the intercept's matrix
  int32_t lmatrixNumber;       // running number of the hypothesis-matrix tables
  int32_t* nonsingular;        // per parameter: 1 where the sweep pivoted
  LMatrix** hypotheses[3];     // per type, one matrix per model effect (null: none)
  double* numeratorDf;         // per model effect
  double* givenDdf;            // per model effect: DDF= value kept for later statements, 0 none
};

// The per-statement work record.
struct TestRequest {
  int16_t wantL1, wantL2, wantL3, wantAllL;
  int16_t type1, showL1, type2, showL2, type3, showL3;
  int16_t intercept;
  int16_t chiSquare;
  double* ddf;                 // per model effect: DDF= value, missing where none was given
  int32_t effectCount;         // effects listed (0: all model effects)
  int32_t scratchSize;         // sweep-status bytes held for the F tests
  MemPool* pool;
  const EffectSpec** effects;
  int32_t* matched;            // per listed effect: model effect, -1 not in the model
  OskLinear* linear;
  ParsedStatement* node;
  char* scratch;
};

// The tests' record of the model state, made on first use.
OskTestCache* oskTestCache(OskContext* b);
// Builds the hypothesis matrices the request needs that the cache lacks, and
// marks the types that cannot be had.
void oskTestHypotheses(OskContext* b, TestRequest* r);
// One Tests table (type 1, 2 or 3) and the Coef tables of one type (code 4, 5, 6).
void PrintTests(OskContext* b, TestRequest* r, int32_t type);
void PrintTestL(OskContext* b, TestRequest* r, int32_t code);
// Puts the kept DDF= values back into the model state's per-effect df after
// the dispatch has set them for a statement.
void oskTestKeepDdf(OskContext* b);
// The model effect is the intercept.
bool oskTestIsIntercept(const OskModelState* ms, int32_t e);
