// The sums-of-squares model view: the Type III reduction (zss) knows the model
// only through these gates, so a procedure with a model of its own (Ktl) fills
// the same record over its model. Every routine is registered with vir2g
// before it is stored.
#pragma once
#include <cstdint>

#include "qor/hypotheses/ortho_puddle.h"

struct SSBasisContext;
struct SSEffectView;

typedef int32_t* (*SSActiveFn)(SSBasisContext* view);
typedef double (*SSZetaFn)(SSBasisContext* view);
typedef int32_t (*SSEfNumberOfFn)(SSEffectView* effect, int32_t selector);
typedef const char* (*SSEfNameFn)(SSEffectView* effect);
typedef int32_t (*SSModNumberOfFn)(SSBasisContext* view, int32_t selector);
typedef int32_t (*SSModOptionFn)(SSBasisContext* view, int32_t selector);
typedef int32_t (*SSModEffCompareFn)(SSBasisContext* view, int32_t i, int32_t j);

// Selectors.
enum : int32_t {
  SS_NUMBER_COLUMNS = 0, SS_NUMBER_FIRST = 1,           // EfNumberOf
  SS_MODEL_EFFECTS = 0, SS_MODEL_COLUMNS = 1,           // ModNumberOf
  SS_OPTION_NO_INTERCEPT = 2,                           // ModOption
};

struct SSEffectView {
  SSEfNumberOfFn EfNumberOf;
  SSEfNameFn EfName;
  void* effect;
};

struct SSBasisContext {
  SSActiveFn HActive;
  SSZetaFn HZeta;
  void* data;                 // what HActive and HZeta read
  double** rows;              // p row pointers of p doubles
  SSEffectView* effects;      // one per model effect, model order
  SSModNumberOfFn ModNumberOf;
  SSModOptionFn ModOption;
  SSModEffCompareFn ModEffCompare;
  void* model;                // what the model gates read
  OrthoPuddle* puddle;        // or null: single-threaded
};

enum : int32_t { ZSS_ELIMINATE = 0, ZSS_ORTHOGONALIZE = 3 };

extern "C" {
void zss(int32_t mode, SSBasisContext* view, int32_t t);
}
