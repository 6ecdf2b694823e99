// The columns and names that tables of every stage share: the parameter-name
// and CLASS-level columns, the estimate columns of an inference record, the
// level and response-level texts, the walk over the parameters in the layout
// of CovB. Built on the table builder (tables/tvl_table_builder.h); defined
// with the fit-result tables (output/).
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlTableBuilder;
struct TvlInference;
struct TvlText;
struct LevelizeModel;
struct LevelizeEffect;

// The Effect and CLASS-level columns of the fixed-effect parameter names;
// the Effect column at least minWidth wide.
void tvlParmNameColumns(TvlProcState* state, TvlTableBuilder* builder, int32_t minWidth = 0);
// One column per CLASS variable with a level text of nonzero width (widths:
// per CLASS variable, those of the fixed or the random effects), bound to
// the level-text slots that tvlnam1 fills.
void tvlLevelColumns(TvlProcState* state, TvlTableBuilder* builder, const int32_t* widths);
// The denominator df of the e-th fixed effect: its DDF= value, the infinity
// of DDFM=NONE, the residual df of a model without random effects; missing
// while the df of a model with random effects are not computed.
double tvlFixedEffectDf(const TvlProcState* state, int32_t e);
// Estimate, the standard error column, DF, tValue and Probt of the record,
// then Alpha, Lower and Upper with limits.
void tvlEstimateColumns(TvlTableBuilder* builder, TvlInference* record, int32_t stdErrLabel, const char* stdErrName,
                        bool limits);
// The widest level name of effect e of a model (4 for an effect with
// continuous variables, whose levels are numbered), at most cap.
int32_t tvlLevelNameWidth(LevelizeModel* model, int32_t e, int32_t cap);
// The name of a level of effect e into t (its number from 1 for an effect
// with continuous variables; blank for a level below 0).
void tvlLevelNameText(TvlText* t, LevelizeModel* model, int32_t e, int32_t level);
// The response-category column of the multinomial rows ("VarID" with the
// level text of a character response, "NumVarID" with the value of a
// numeric one); show(-1) blanks it.
struct TvlCategoryColumn {
  TvlProcState* state = nullptr;
  char* text = nullptr;
  int32_t width = 1;
  double value = 0;
  bool character = false;
  void define(TvlProcState* state, TvlTableBuilder* builder, int32_t categories);
  void show(int32_t category);
  void release();
};
// A walk over the names of the fit's parameters in the layout of CovB: the
// X columns, a cumulative model's thresholds then its columns after the
// first, a generalized logit's categories X column by X column. define adds
// the category column of a multinomial model (after the name columns);
// to(i) puts parameter i's names (i ascending).
struct TvlParameterWalk {
  struct LevelizeModel* model = nullptr;
  int32_t effect = 0, start = 0, level = 0, levels = 0;
  int64_t column = -1;
  TvlCategoryColumn category;
  bool withCategory = false;
  void define(TvlProcState* state, TvlTableBuilder* builder);
  void to(TvlProcState* state, int64_t parameter);
  void release();
};
// The number of parameters of that layout.
int64_t tvlParameterCount(const TvlProcState* state);

// The inference record of the one-row tables: one estimate and its
// variance from the two cells, no L (columns: the record's column count,
// or 0 to keep tvllini's).
void tvlOneRowEstimate(TvlProcState* state, TvlInference* record, int32_t columns, double* estimateCell,
                       double* varianceCell);
// The text of response level i (stripped; *text points into the level
// table) and its length.
int32_t tvlResponseLevelText(const TvlProcState* state, int32_t i, const char** text);

// The procedure's subject effect when its levels have names (no continuous
// variable), with its index in the subject model; else null.
const LevelizeEffect* tvlNamedSubjectEffect(const TvlProcState* state, int32_t* index);
