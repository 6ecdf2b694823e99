// What the fit diagnostics and the one-way plots share: the plot requests as
// they read them, and the MAXPOINTS= limit with its once-per-step message.
#pragma once
#include <cstdint>

struct KtlContext;

struct KtlFitPlotRequests {
  bool only;          // PLOTS(ONLY)
  bool fit, contour, ancova, box, interaction, nested;
  bool fitWanted;     // one of the fit-plot requests, or ONLY absent
  bool diagnostics, residuals;
  bool smooth;        // RESIDUALS(SMOOTH)
  bool intCli;        // INTPLOT(CLI)
};
KtlFitPlotRequests ktlFitPlotRequests(KtlContext* ctx);

// True when used observations exceed MAXPOINTS=; the first time in the step
// the message (one pass, several passes; ANOVA mode) is logged.
bool ktlPointLimitExceeded(KtlContext* ctx, double used);

// A distinct set of CLASS variables or list of continuous variables of the
// model's effects.
struct KtlCombination {
  int32_t count;
  int32_t* indexes;
};
// Shell's sort, gaps count/2, count/4, ..., 1: by count, ties by the index
// lists compared as bytes in memory order; equal lists keep their order.
void ShellSortComb(KtlCombination* list, int32_t count);

// The graphs of one dependent after its tables: the fit diagnostics and fit
// plot, and the one-way plot of a model with a single CLASS variable, each
// when graphics are on and the PLOTS requests and the model allow it.
void ktlFitGraphics(KtlContext* ctx, int32_t dependent, double sse);
