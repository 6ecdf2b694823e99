// Labels of Norva output rows: covariance-parameter names, the effect and
// CLASS-level cells of fixed- and random-effect parameters, and their
// subject and group cells. Every buffer is blank-filled first; texts carry
// lengths, not terminators.
#pragma once
#include <cstdint>

struct NrvContext;
struct LevelizeModel;

// Where the level texts of the current parameter go: one column per CLASS
// variable of columnsModel (the fixed-effects model), width bytes each.
struct NrvClassColumns {
  char* text;
  int32_t* length;
  double* number;
  int32_t width;
  int32_t pad;
  const LevelizeModel* columnsModel;
};

// Position of a caller walking parameters in increasing order from 0.
struct NrvNameState {
  LevelizeModel* model;
  int32_t effect;
  int32_t descriptor;
  int32_t position;
  int32_t positionCount;
};

extern "C" {
// Effect name and level texts of (effect, level) into buffer; the length
// used, or the length needed so far when the buffer is too short.
int32_t nrvname(char* buffer, int32_t length, const LevelizeModel* model, int32_t effect, int32_t level,
                int32_t suppressName);
// Effect name into buffer, level texts into the column state; the name's length.
int32_t nrvnam1(char* buffer, int32_t length, NrvClassColumns* columns, const LevelizeModel* model,
                int32_t effect, int32_t level, int32_t keep);
// Parameter e (fixed, random, or the response from nColsMme on): its effect
// name in nameBuf, its levels in the context's column state.
int32_t nrvnamp(NrvContext* ctx, int32_t e, NrvNameState* st);
// Subject and group labels of random parameter e of descriptor d.
int32_t nrvnams(NrvContext* ctx, int32_t e, int32_t d);
int32_t nrvnamg(NrvContext* ctx, int32_t e, int32_t d);
// Column state and the widest labels; returns maxParmNameLen.
int32_t nrvnamx(NrvContext* ctx);
// Covariance parameter e into buffer (nameWidth bytes); label length + 1.
int32_t nrvnamc(NrvContext* ctx, int32_t e, char* buffer, NrvNameState* st);
}

// The column state of the context.
NrvClassColumns nrvClassColumns(NrvContext* ctx);
