// Predicted values, their standard errors, df and limits, and the residuals
// of every observation of the BY group: the OUTPM= (marginal, kind 0) and
// OUTP= (conditional, kind 1) data sets and the data of the residual graphs.
// The observation records are re-read from the utility members, one index
// read and one record read per observation.
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/nrv_gmatrix.h"
#include "data/nrv_data_pass.h"
#include "state/nrv_utility_records.h"
#include "driver/nrv_stages.h"
#include "inference/nrv_inference.h"
#include "likelihood/nrv_sparse_inverse.h"
#include "qor/dataset.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_model.h"
#include "qor/hk_handle.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/numerics/sparse_symmetric.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/utility_file.h"
#include "reload/nrv_load.h"
#include "residuals/nrv_missing_rows.h"
#include "residuals/nrv_residual_plots.h"
#include "residuals/nrv_residuals.h"
#include "residuals/nrv_subject_blocks.h"
#include "state/nrv_context.h"
#include "state/nrv_plots.h"
#include "statements/nrvparse.h"
#include "statements/stmt_access.h"

// Computes a prediction for each observation and passes it to a data set, a box-plot file and
// residual panels, the graphs being reached through the nrvResidualPlots table. nrvoutp first
// settles what its kind is asked for, then prepares what needs whole subjects at once (predictions
// of rows without response, subject blocks, residual variances), and then reads the BY group again
// row by row. The output values sit in c->predResult and c->lInference, and the data set's
// variables are bound to those addresses, so both must stay in place for the step. Context
// pointers swapped for the call are put back before its work areas are released.
NrvResidualPlots nrvResidualPlots = {nrvOldBoxPlots, nrvBoxPlots, nrvOpenResidualPanels, nrvResidualPanelRow,
                                     nrvCloseResidualPanels};

// Divides a residual by the root of its variance: r = 3 and v = 4 give 1.5. A missing variance, or
// one below tol, gives missing rather than a huge quotient.
extern "C" double Scaleit(double r, double v, double tol) {
  if (std::isnan(v) || v < tol) return qorMissing();
  const double root = std::sqrt(v);
  // Matters when tol is 0: v = 0 passes the first test, and its zero root is caught here before
  // the division.
  if (!(root > tol)) return qorMissing();
  return r / root;
}

namespace {

const int32_t kOldBoxPlots = 34;
const double kResidTol = 1.110223024625157e-13;

// Slots of the output-value record.
enum { kAlpha = 0, kResid, kScaledResid, kScaledDep, kPred, kPredVar, kFurther, kValueSlots = 8 };

// What one call has to produce. rawOnly stays true until a panel needs more than raw residuals; ds
// stands for the data set of this kind; derivDf asks for df from derivatives of the covariance
// parameters.
struct Requests {
  bool oldBox = false, newBox = false, panel = false, scaledPanel = false, panelStats = false;
  bool student = false, pearson = false, rawOnly = true, ds = false, anyPlot = false, anyPanel = false;
  bool residuals = false, scaledForData = false, missingRows = false, derivDf = false;
};

// Turns options and graph requests into flags. It runs before anything is allocated, and the later
// steps take their conditions from its result.
Requests AnalyseRequests(NrvContext* c, int32_t kind, double ddfValue) {
  Requests f;
  f.student = f.pearson = c->residualOption != 0;
  const NrvPlotRequest* list = c->plotRequest;
  // Graph requests carry side 1 for marginal and 2 for conditional, while kind counts from 0.
  const int32_t side = kind == 0 ? 1 : 2;
  if (list && list->count != 0) {
    for (const NrvGraphRequest* g = list->first; g; g = g->next) {
      if (!g->suppressed) {
        const bool mine = g->kind == side;
        switch (g->type) {
          case kOldBoxPlots:
            // The older box plots win over the newer ones in either order: a newer request seen
            // earlier is cleared here, and one seen later finds oldBox set. The side is not looked
            // at, so both kinds draw them.
            f.oldBox = true;
            f.newBox = false;
            if (c->residualOption) f.student = true;
            break;
          case NRV_GRAPH_BOX:
            if (mine && !f.oldBox) f.newBox = true;
            if (mine && g->box) f.student = true;
            break;
          case NRV_GRAPH_RESIDUAL:
          case NRV_GRAPH_STUDENT:
          case NRV_GRAPH_PEARSON:
            if (!mine) break;
            f.panel = true;
            if (g->type == NRV_GRAPH_STUDENT) f.student = true;
            if (g->type == NRV_GRAPH_PEARSON) f.pearson = true;
            if (f.student || f.pearson) f.rawOnly = false;
            if (!g->box) f.panelStats = true;
            break;
          case NRV_GRAPH_SCALED:
            // Scaled residuals belong to the marginal call alone.
            if (kind != 0) break;
            f.scaledPanel = true;
            f.rawOnly = false;
            if (!g->box) f.panelStats = true;
            break;
          default:
            break;
        }
      }
      // The list ends at its last member, whatever that member's next holds.
      if (g == list->last) break;
    }
  }
  // Without CLASS variables there are no levels to draw boxes by.
  if (!c->levelizer.model || c->levelizer.model->classCount == 0) f.oldBox = f.newBox = false;
  // Nothing shows the graphs: the residuals they ask for are still computed
  // for a data set, but no plot is fed and without a data set there is no pass.
  if (!nrvGraphsShown()) f.oldBox = f.newBox = f.panel = f.scaledPanel = f.panelStats = false;
  f.ds = kind == 1 ? c->haveOutp != 0 : c->haveOutpm != 0;
  f.anyPlot = f.oldBox || f.newBox || f.panel || f.scaledPanel;
  f.anyPanel = f.panel || f.scaledPanel;
  // Decides whether residual variances are computed. A panel of raw residuals alone does without
  // them, which spares the work over whole subjects.
  f.residuals = c->residualOption || (f.panel && !f.rawOnly) || f.scaledPanel || ((f.oldBox || f.newBox) && f.student);
  f.scaledForData = kind == 0 && c->vciry;
  // Rows without response get their own prediction pass just for the conditional data set, and
  // just when some subject has such rows.
  f.missingRows = kind == 1 && f.ds && (c->maxSubjMissingRows > 0 || c->maxIncompletePerRSubject > 0);
  // Methods 4 and 5 (Kenward-Roger) take the derivative terms even when DDF= gives a value,
  // because they also correct the variance; method 2 takes them only when no value is given.
  f.derivDf = f.ds && (c->ddfMethod == 4 || c->ddfMethod == 5 || (c->ddfMethod == 2 && ddfValue == 0));
  return f;
}

// Work areas of one call from the work pool, freed at its end.
struct Areas {
  // The pool must outlive the areas. Each take uses one of the 24 slots, so an added work area has
  // to fit within them.
  HKPool* pool;
  void* blocks[24] = {};
  int count = 0;
  // Sizes come as doubles, so a product such as p * R cannot overflow an integer on its way here.
  // Memory is zeroed, and a request below 8 bytes still gets 8, so the result is a usable pointer.
  void* take(double bytes) {
    if (bytes < 8) bytes = 8;
    if (bytes > 1.8446744073709552e19) {
      xpmlog(337, 349);
      xexit(QOR_RC_ERROR, 0);
    }
    void* p = pool->ops->allocate(pool, (int64_t)bytes, HK_ALLOC_ZERO);
    if (!p) qorOutOfMemory();
    blocks[count++] = p;
    return p;
  }
  double* doubles(double n) {
    if (n > 9007199254740992.0) {
      xpmlog(337, 349);
      xexit(QOR_RC_ERROR, 0);
    }
    return static_cast<double*>(take(8 * n));
  }
  void release() {
    for (int i = 0; i < count; i++) pool->ops->free(pool, blocks[i]);
    count = 0;
  }
};

// Per-observation array that starts as missing, so positions no later step fills are reported as
// missing and not as 0.
double* FilledMissing(Areas* a, int64_t n) {
  double* p = a->doubles((double)n);
  for (int64_t i = 0; i < n; i++) p[i] = qorMissing();
  return p;
}

// The loader's row buffers while all rows of the largest subject are loaded.
struct RowBuffers {
  double *x, *y, *z, *w, *zWork;
  // Saves the loader's buffers and puts larger ones in their place, sized by nrvLoaderRowBound for
  // all rows of a subject. Must be paired with restore before the areas are released, or the
  // context would keep pointers to freed memory.
  void enlarge(NrvContext* c, Areas* a) {
    x = c->xRows;
    y = c->yValues;
    z = c->zRows;
    w = c->weights;
    zWork = c->subjZWork;
    const double R = (double)nrvLoaderRowBound(c), p = c->nFixedColumns, q = c->nColsZ;
    c->xRows = a->doubles(p > 0 ? p * R + 1 : R + 1);
    c->yValues = a->doubles(R);
    c->zRows = a->doubles(q > 0 ? q * R : R);
    if (c->haveWeight) c->weights = a->doubles(R);
    if (c->fitForm != 0) c->subjZWork = a->doubles(q > 0 ? q * R : R);
  }
  void restore(NrvContext* c) {
    c->xRows = x;
    c->yValues = y;
    c->zRows = z;
    c->weights = w;
    c->subjZWork = zWork;
  }
};

// The subject of storage position r: the first whose cumulative record count
// exceeds r.
int32_t SubjectOf(const NrvContext* c, int64_t r) {
  // -1 tells the graph rows that there are no subjects; one undivided group gives 0.
  if (c->nSubjects == 0) return -1;
  if (!c->bySubject || !c->randomSubjects || !c->randomSubjects->levelObsCount) return 0;
  int64_t sum = 0;
  for (int32_t s = 0; s < c->nSubjects; s++) {
    sum += c->randomSubjects->levelObsCount[s];
    // With counts 3 and 2, positions 0 to 2 give subject 0 and positions 3 and 4 give subject 1.
    if (sum > r) return s;
  }
  return c->nSubjects - 1;
}

// One numeric variable of length 8 bound to value.
void PutNumeric(QorPutGroup* g, const char* name, const double* value, int32_t catalogLabel, char* labelBuf,
                int32_t labelSize) {
  QorVarDesc d;
  xvnamei(&d);
  const size_t n = std::strlen(name);
  std::memset(d.nameBuffer, ' ', sizeof d.nameBuffer);
  std::memcpy(d.nameBuffer, name, n < 16 ? n : 16);
  d.name = d.nameBuffer;
  d.nameLength = (int32_t)n;
  d.type = QOR_VAR_NUMERIC;
  d.length = 8;
  if (catalogLabel > 0 && labelBuf) {
    int64_t len = xpmstr(labelBuf, labelSize, 337, catalogLabel);
    if (len > 0) {
      d.label = labelBuf;
      d.labelLength = (int32_t)std::min<int64_t>(len, labelSize);
    }
  }
  // Binds the variable to the address in value, which is read when a row is put, so the storage
  // must live as long as the put group. A variable the library had to rename is accepted; other
  // nonzero statuses end the step.
  const QorStatus st = xvputd(g, &d, 0, value, 0, 0, 0);
  if (st != 0 && st != QOR_ST_VAR_RENAMED) zvepexit((int32_t)st);
}

// The two residuals kept behind the value slots of predResult, where their addresses stay fixed
// for the data set.
struct OutputVars {
  double student, pearson;
};

// The variables of the kind's data set, once per step.
QorPutGroup* DefineDataSet(NrvContext* c, int32_t kind, const Requests& f, double* values, OutputVars* locals,
                           char* labelBuf, int32_t labelSize) {
  QorDataSet* out = kind == 1 ? c->outpData : c->outpmData;
  QorDataSet* input = nrvInputDataSet(&c->levelizer);
  QorOutputRequest req{};
  req.target = out;
  QorDataSet* h = out;
  if (xoopen(&h, &req) != 0 || !h) xexit(QOR_RC_ERROR, 0);
  // xoopen may hand back another handle, so the context takes the opened one; later error reports
  // go through it.
  if (kind == 1) c->outpData = h;
  else c->outpmData = h;
  int64_t copied = c->haveId ? (int64_t)c->byVarCount + c->idVarCount : c->numInputVars;
  // The 7 are Pred to Resid below. With 1 BY and 2 ID variables that makes 10, and 14 when the
  // scaled and the studentized and Pearson pairs are added. A new variable must be counted here
  // too.
  int64_t count = copied + 7 + (f.scaledForData ? 2 : 0) + (c->residualOption ? 2 : 0);
  QorPutGroup* g = nullptr;
  if (xvputi(h, count, c->uniqueNames ? 33 : 1, &g) != 0 || !g) xexit(QOR_RC_ERROR, 0);
  if (input) {
    // Without an ID statement the whole input record is copied; with one, just the BY and ID
    // variables.
    if (!c->haveId) {
      xvputcv(g, input, nullptr, 0, 0);
    } else {
      if (c->byVarCount > 0) xvputcv(g, input, c->byVars, c->byVarCount, 0);
      if (c->idVarCount > 0) xvputcv(g, input, c->idVars, c->idVarCount, 0);
    }
  }
  LInferenceRec& L = c->lInference;
  PutNumeric(g, "Pred", &values[kPred], kind == 1 ? 272 : 280, labelBuf, labelSize);
  PutNumeric(g, "StdErrPred", &L.stdErr, 274, labelBuf, labelSize);
  PutNumeric(g, "DF", &L.denDf, 0, nullptr, 0);
  PutNumeric(g, "Alpha", &values[kAlpha], 0, nullptr, 0);
  PutNumeric(g, "Lower", &L.lowerLimit, 0, nullptr, 0);
  PutNumeric(g, "Upper", &L.upperLimit, 0, nullptr, 0);
  PutNumeric(g, "Resid", &values[kResid], 277, labelBuf, labelSize);
  if (f.scaledForData) {
    PutNumeric(g, "ScaledResid", &values[kScaledResid], 283, labelBuf, labelSize);
    PutNumeric(g, "ScaledDep", &values[kScaledDep], 284, labelBuf, labelSize);
  }
  if (c->residualOption) {
    PutNumeric(g, "StudentResid", &locals->student, 281, labelBuf, labelSize);
    PutNumeric(g, "PearsonResid", &locals->pearson, 282, labelBuf, labelSize);
  }
  xvpute(g);
  return g;
}

// The box-plot file "UTDATAG" of the residual box plots by effect levels.
void OpenBoxFile(NrvContext* c, NrvPlotRequest* list, bool student, int32_t idLength, Areas* a) {
  UtilityOpenRequest r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.library, "WORK    ", 8);
  r.nameLength = 8;
  std::memcpy(r.member, "UTDATAG ", 8);
  std::memcpy(r.kind, "UTILITY ", 8);
  r.flags = 0x04000008;
  void* file = nullptr;
  const QorStatus st = xcopen(&file, &r);
  if ((st & 0x803FFFFFu) != 0x1F822u || !file) {
    xpmlog(337, 290);
    xprrlog(0, st);
    xexit(QOR_RC_ERROR, 0);
  }
  const int32_t classes = c->levelizer.model ? c->levelizer.model->classCount : 0;
  // Must match the layout written in the pass: y, residual, optional studentized residual, 4-byte
  // levels padded to 8, then the identifier. With the studentized residual, 3 classes and an
  // 8-byte identifier this is 24 + 16 + 8 = 48 bytes; a 5-byte identifier gives 45, rounded up to
  // 48.
  int32_t L = (student ? 24 : 16) + ((4 * classes + 7) / 8) * 8 + idLength;
  L = (L + 7) / 8 * 8;
  list->boxFile = file;
  list->boxRecordLength = L;
  list->boxRecord = static_cast<char*>(a->take(L));
  // The file is first filled with a zeroed record per used observation, then positioned at its
  // start for the pass to write over them.
  for (int64_t k = 0; k < c->nObsUsed; k++) {
    const int32_t rc = xcwrite(file, list->boxRecord, L);
    if (rc < 0) {
      xprrlog(0, (QorStatus)rc);
      xexit(rc, 0);
    }
  }
  const int32_t rc = xcpntd(file, 0.0);
  if (rc < 0) {
    xprrlog(0, (QorStatus)rc);
    xexit(rc, 0);
  }
  // The filler records do not count; the pass adds one for each record it writes.
  list->boxRecordCount = 0;
}

}  // namespace

extern "C" int32_t nrvoutp(NrvContext* ctx, int32_t kind) {
  NrvContext* c = ctx;
  // kind selects array entries and branches by 0 and 1, so any nonzero argument becomes 1.
  kind = kind ? 1 : 0;
  // 4. MODEL statement options (read first: the df request depends on DDF=).
  ParsedStatement* model = nullptr;
  nrvfst("MODEL", &model);
  // An alpha outside the open interval from 0 to 1 falls back to 0.05.
  double alpha = c->modelAlpha > 0 && c->modelAlpha < 1 ? c->modelAlpha : 0.05;
  // 0 stands for no DDF= value from here on; just the first value of the list is used.
  const double ddfValue = c->ddfCount > 0 && c->ddfValues && !qorIsMissing(c->ddfValues[0]) ? c->ddfValues[0] : 0.0;
  const bool newObsVariance = nrvBit(model, 37) != 0;

  // 1-2. The requests of this kind.
  const Requests f = AnalyseRequests(c, kind, ddfValue);
  if (!f.ds && !f.anyPlot) return 0;
  // Without random effects and rows without response the conditional predictions equal the
  // marginal ones, so graphs alone do not call for a second pass.
  if (!f.ds && kind == 1 && c->nColsZ == 0 && c->maxSubjMissingRows == 0 && c->maxIncompletePerRSubject == 0)
    return 0;
  // The work areas of the call come from the BY group's allocator.
  HKPool* pool = c->workAllocator ? static_cast<HKPool*>(c->workAllocator) : c->workPool;
  if (!pool) {
    const uint32_t options[4] = {1, 0, 0, 0};
    // A pool made here is kept in the context and is not destroyed at the end of the call; just
    // the areas taken from it are freed.
    c->workPool = pool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
    if (!pool) qorOutOfMemory();
  }
  Areas a{pool};
  NrvPlotRequest* list = c->plotRequest;
  QorDataSet* input = nrvInputDataSet(&c->levelizer);
  const int32_t p = c->nFixedColumns, q = c->nColsZ, mmeDim = c->nColsMme;

  // 3. Graph and data set work.
  double* inset = nullptr;
  int32_t obsNumbersAvailable = 0;
  char* labelBuf = nullptr;
  const int32_t labelSize = c->nameBufferSize > 0 ? c->nameBufferSize : 256;
  if (f.anyPlot) {
    if (f.panelStats) inset = a.doubles(20);
    if (list && list->obsno && input) {
      int32_t has = 0;
      if (xoinfo(input, QOR_INFO_HAS_OBS_NUMBERS, &has) == 0) obsNumbersAvailable = has;
    }
  }
  if (f.ds) labelBuf = static_cast<char*>(a.take(labelSize));

  // 5. The inference record of one row.
  // The record, and behind it the studentized and Pearson residuals the data
  // sets bind; allocated once per step.
  if (!c->predResult) c->predResult = static_cast<double*>(nrvStepTemp(c, 8 * (kValueSlots + 2), 0x3006));
  double* v = c->predResult;
  LInferenceRec& L = c->lInference;
  nrvlini(c, &L);
  // l has to hold the longest row used: all columns of the mixed model equations, or x alone, with
  // room for the border element.
  const int32_t lLength = std::max(p, mmeDim) + 1;
  double* l = a.doubles(lLength + 1);
  L.rowCount = 1;
  L.lMatrix = l;
  L.covMatrix = nullptr;
  L.estimates = nullptr;
  L.tTest = 1;
  L.clRequested = 1;
  L.ordinatesRequested = 0;
  L.statScale = 1.0;
  L.hlErrorDf = c->residDf;
  if (f.derivDf) {
    L.dfMethod = (c->ddfMethod == 4 || c->ddfMethod == 5) ? 1 : 2;
    L.covParmUsed = c->residualMethod > 1 ? c->nCovParmsAll : c->nCovParms;
  } else {
    L.dfMethod = 0;
  }
  // The inference reads and writes the prediction and its variance directly in the value slots, so
  // pred and var in the pass are the same storage.
  L.estimateOut = &v[kPred];
  L.varianceOut = &v[kPredVar];
  // Snapshot of the settings shared by all rows. The inference of a row may change its inputs, so
  // the pass takes them back from here.
  const LInferenceRec initial = L;

  // The default df of a prediction is N minus the rank of X; residDf may
  // have lost the ranks of the random-effect columns too (containment).
  const double residualDfX =
      c->xRank > 0 && c->xRank <= c->nObsUsed ? (double)(c->nObsUsed - c->xRank) : (double)c->residDf;
  const bool haveFull = c->fullMmeAvailable && c->mmeInverse && !c->sparseMme;
  const double* solution = haveFull ? c->mmeInverse + (int64_t)mmeDim * (mmeDim + 1) / 2 : c->fixedSolution;
  // 9. The covariance of the predictions: the swept equations, else C on the data scale.
  const double s2 = c->residualVariance;
  const double scale = c->residualMethod >= 2 && !std::isnan(s2) && s2 != 1.0 ? s2 : 1.0;
  const int64_t pp = (int64_t)p * (p + 1) / 2;
  // The inverse is packed by rows, so its first p(p + 1)/2 elements are the fixed-effects block
  // and it can serve as C directly.
  double* C = c->mmeInverse;
  if (!C || c->sparseMme) {
    // A separate copy, so that the scaling below leaves solutionCov as it is.
    C = a.doubles((double)pp + 1);
    if (c->solutionCov) std::memcpy(C, c->solutionCov, sizeof(double) * (size_t)pp);
    // The sparse factor's final pass leaves the covariance on the data scale.
    if (!c->covbScaled && !c->sparseMme && scale != 1.0)
      for (int64_t e = 0; e < pp; e++) C[e] *= s2;
  }
  // A fit that solved its equations subject by subject and kept neither the
  // whole inverse nor its subject blocks: the blocks are formed here, for
  // this call only, from each subject's V (its R blocks included).
  const bool fitBlocks = c->finalAfterEval && c->subjC21Blocks && c->subjC22Blocks && !haveFull;
  const bool formBlocks = kind == 1 && q > 0 && !haveFull && !c->sparseMme && !fitBlocks && c->fitForm != 0 &&
                          c->nSubjects > 0 && c->fixedSolution && c->gMatrix;
  const bool blocks = fitBlocks || formBlocks;
  double* blockC = nullptr;
  const int32_t subjDim = p + q;
  // Packed covariance of the fixed effects and one subject's random effects. The first p rows are
  // set once from C; the last q are replaced when the pass reaches another subject.
  if (blocks && kind == 1) {
    blockC = a.doubles((double)subjDim * (subjDim + 1) / 2);
    std::memcpy(blockC, C, sizeof(double) * (size_t)pp);
  }
  // The blocks formed for this call take the place of these context fields and the old values go
  // back at the end.
  double* const savedC21 = c->subjC21Blocks;
  double* const savedC22 = c->subjC22Blocks;
  double* const savedU = c->randSolution;
  const int64_t savedBlockLen = c->zBlockPackedLen;

  // 6-8. The residual variances, with room for every row of a subject.
  RowBuffers rows{};
  // These steps load rows without response as well, which the fit's own buffers need not have room
  // for.
  const bool enlarge = f.missingRows || f.scaledForData || f.residuals || formBlocks;
  if (enlarge) rows.enlarge(c, &a);
  NrvMissingRowResults missing{};
  // Runs while the enlarged row buffers are in place. Its results are stored by storage position
  // and looked up by it in the pass.
  if (f.missingRows) nrvPredictMissingRows(c, f.derivDf, C, pool, &missing);
  NrvSubjectBlocks formed{};
  if (formBlocks) {
    nrvFormSubjectBlocks(c, C, pool, &formed);
    c->subjC21Blocks = formed.c21;
    c->subjC22Blocks = formed.c22;
    c->randSolution = formed.u;
    // The packed length goes with the C22 blocks: the pass steps from subject to subject by it, so
    // they have to be swapped together.
    c->zBlockPackedLen = formed.packedLen;
  }
  const int64_t N = c->nObsRead;
  double *scaledResid = nullptr, *scaledDep = nullptr, *pearsonVar = nullptr, *residVar = nullptr;
  if (f.scaledForData || f.residuals || f.scaledPanel) {
    // Missing until computed: a refused work pool leaves them so.
    if (f.scaledForData || f.scaledPanel) {
      scaledResid = FilledMissing(&a, N);
      scaledDep = FilledMissing(&a, N);
    }
    if (f.residuals && f.pearson) pearsonVar = FilledMissing(&a, N);
    if (f.residuals && f.student) residVar = FilledMissing(&a, N);
    // The subject V work area goes back to its pool for the duration.
    HKPool* vPool = c->workAlloc ? c->workAlloc : c->workPool;
    if (c->blockV && vPool) vPool->ops->free(vPool, c->blockV);
    c->blockV = nullptr;
    c->blockVCap = c->vWorkCapacity = 0;
    CompResiduals(c, solution, pearsonVar, residVar, scaledResid, scaledDep, kind);
    // Influence diagnostics and posterior sampling find it again.
    if ((c->influenceRequested || c->havePrior) && vPool) {
      // At least one row is assumed, so the area is not empty. Four rows need 4 * 5 / 2 = 10
      // packed elements.
      const double n = c->maxObsPerSubject > 0 ? c->maxObsPerSubject : 1;
      const int64_t m = (int64_t)(n * (n + 1) / 2);
      c->blockV = static_cast<double*>(vPool->ops->allocate(vPool, 8 * m, HK_ALLOC_ZERO));
      if (!c->blockV) qorOutOfMemory();
      c->blockVCap = c->vWorkCapacity = m;
    }
  }
  // Comes after the last step that loads whole subjects; the pass below reads utility records into
  // its own buffers.
  if (enlarge) rows.restore(c);

  // 10. The data set variables, once per step.
  OutputVars& locals = *reinterpret_cast<OutputVars*>(v + kValueSlots);
  // A reference into the context, so the group defined at the first call is found again by later
  // BY groups.
  void*& putGroup = kind == 1 ? c->outpVector : c->outpmVector;
  if (f.ds) {
    int16_t& defined = kind == 1 ? c->outpDefined : c->outpmDefined;
    if (!defined || !putGroup) {
      putGroup = DefineDataSet(c, kind, f, v, &locals, labelBuf, labelSize);
      defined = 1;
    }
  }

  // 11. Box plots by classification variable.
  if (f.anyPlot && f.oldBox && nrvResidualPlots.oldBoxPlots) {
    // Without a level limit one call draws both kinds of plot from the same table. With a limit
    // the marginal call runs twice, so all observed plots come before the residual plots; the
    // conditional call draws residuals alone.
    if (!list || list->boxLevelLimit == 0) {
      nrvResidualPlots.oldBoxPlots(c, kind, 2, residVar, kResidTol);
    } else {
      if (kind == 0) nrvResidualPlots.oldBoxPlots(c, kind, 0, residVar, kResidTol);
      nrvResidualPlots.oldBoxPlots(c, kind, 1, residVar, kResidTol);
    }
  }
  // 12. The box-plot file.
  char* identifier = nullptr;
  int32_t idLength = 8;
  QorReadGroup* idGroup = nullptr;
  if (f.newBox && list) {
    if (c->haveId && c->idVarCount >= 1 && !list->obsno && input) {
      const int32_t k = std::min(c->idVarCount, 5);
      int32_t total = 0;
      QorVarDesc d[5];
      for (int32_t i = 0; i < k; i++) {
        xvnamei(&d[i]);
        xvname(input, c->idVars[i], &d[i]);
        total += d[i].type == QOR_VAR_NUMERIC ? 8 : (int32_t)d[i].length;
      }
      idLength = d[0].type == QOR_VAR_NUMERIC ? 8 : (int32_t)d[0].length;
      // Holds up to five ID values side by side: a numeric variable followed by a 12-byte text
      // takes 20 bytes, the text at offset 8. The box-plot record takes just the first idLength
      // bytes, those of the first variable.
      identifier = static_cast<char*>(a.take(total + 8));
      if (xvgeti(input, k, &idGroup) == 0 && idGroup) {
        int32_t at = 0;
        for (int32_t i = 0; i < k; i++) {
          const int32_t len = d[i].type == QOR_VAR_NUMERIC ? 8 : (int32_t)d[i].length;
          xvgetd(idGroup, c->idVars[i], 0, identifier + at, 8, len, 0, 0);
          at += len;
        }
        xvgete(idGroup);
      }
    }
    OpenBoxFile(c, list, f.student, idLength, &a);
  }
  // 13. The graph data table.
  if (f.anyPanel && nrvResidualPlots.openPanels) nrvResidualPlots.openPanels(c, kind, inset);

  // 14. The sparse pivot of the border row. A nonpositive pivot leaves no
  // prediction: Pred, its variance and all that follow from them are missing.
  const bool sparse = c->sparseMme && kind == 1;
  double borderPivot = 0;
  if (sparse) {
    // The factor's diagonal element of the border row; its square is the pivot. Without factor
    // values it is 0, so the predictions come out missing.
    const double dy = c->spFactorValues ? c->spFactorValues[mmeDim] : 0.0;
    borderPivot = dy * dy;
  }
  if (sparse) L.columnCount = mmeDim;
  double* sparseWork = sparse ? a.doubles(mmeDim + 2) : nullptr;
  // The factor holds an aliased fixed column cut loose (its own unit
  // pivot): its coefficient is dropped, as the dense generalized inverse's
  // zero row drops it.
  std::vector<char> aliased;
  if (sparse && p > 0) {
    aliased.assign((size_t)p, 0);
    nrvSparseAliasedFixed(c, aliased.data());
  }

  // The pass over the observations.
  const bool pass = f.ds || f.scaledPanel || f.panel || f.newBox;
  const NrvUtDataLayout lay = nrvUtDataLayout(c);
  double* rec = a.doubles(lay.width + 1);
  double* z = a.doubles(q + 1);
  QorDataReader* reader = input ? xoreadr(input) : nullptr;
  if (pass && reader) {
    xbyrwnd(input, 66);
    int32_t lastSubject = -2;
    int64_t boxNumber = 0;
    for (int64_t n = 0;; n++) {
      const int32_t got = xybyget(reader);
      if (got != 0) break;
      // Stops at the number of observations the fit read, since the index and the arrays below
      // have no entries beyond it.
      if (n >= N) break;
      // 15. The observation's record.
      double posValue = 0;
      nrvutRead(c, NRV_UT_OBS, n, &posValue, 8);
      // n is the input order and r the storage position. obsExcluded, the residual variances and
      // the missing-row results go by r; the input variables copied to the data set go by n.
      const int64_t r = (int64_t)posValue;
      nrvutRead(c, NRV_UT_DATA, r, rec, (int64_t)lay.width * 8);
      // 16. Its values.
      double y = qorMissing();
      const bool excluded = c->obsExcluded && c->obsExcluded[r];
      v[kAlpha] = alpha;
      double& pred = v[kPred];
      double& var = v[kPredVar];
      // Cleared for each row, because the data set writes whatever these addresses hold and the
      // last row's values would appear again.
      locals.student = locals.pearson = qorMissing();
      v[kScaledResid] = v[kScaledDep] = qorMissing();
      int32_t s = -1;
      bool fromMissingPass = false;
      double predM = qorMissing();
      if (excluded) {
        pred = var = v[kResid] = qorMissing();
        L.stdErr = L.lowerLimit = L.upperLimit = L.denDf = qorMissing();
      } else {
        y = rec[lay.responseOffset];
        const double* x = rec + lay.xOffset;
        s = SubjectOf(c, r);
        predM = 0;
        for (int32_t j = 0; j < p; j++) predM += x[j] * solution[j];
        // Set again for each row, as the inference can replace it with a df of that row.
        L.denDf = ddfValue != 0 ? ddfValue : residualDfX;
        L.alpha = alpha;
        const bool yMissing = qorIsMissing(y);
        if (kind == 1 && f.missingRows && yMissing && missing.pred) {
          pred = missing.pred[r];
          var = missing.var[r];
          fromMissingPass = true;
          // Columns of the bordered form with l = (x, 1). It holds when the row has no derivative
          // terms; otherwise nrvMissingRowInference replaces it with order 1.
          L.columnCount = c->borderedOrder > 0 ? c->borderedOrder : p + 1;
          std::memcpy(l, x, sizeof(double) * (size_t)p);
          l[p] = 1.0;
          nrvMissingRowInference(c, &missing, r, &L);
        } else if (kind == 0) {
          std::memcpy(l, x, sizeof(double) * (size_t)p);
          L.columnCount = p;
          pred = 0;
          for (int32_t j = 0; j < p; j++) pred += x[j] * solution[j];
          var = zmxq1(x, C, p, 1);
        } else {
          std::memset(l, 0, sizeof(double) * (size_t)lLength);
          std::memcpy(l, x, sizeof(double) * (size_t)p);
          if (q > 0) {
            nrvPlaceRandomRow(c, r, rec + lay.zOffset, z);
            // With subject blocks z follows x directly. In the whole equations it goes to the
            // subject's own columns: p = 3, q = 2 and s = 4 give base 11.
            const int64_t base = blocks ? p : p + (int64_t)(s > 0 ? s : 0) * q;
            if (!blocks && base + q > mmeDim) {
              std::memset(z, 0, sizeof(double) * (size_t)q);
            }
            std::memcpy(l + base, z, sizeof(double) * (size_t)q);
          }
          if (blocks) {
            const double* u = c->randSolution + (int64_t)s * q;
            pred = 0;
            for (int32_t j = 0; j < p; j++) pred += x[j] * c->fixedSolution[j];
            for (int32_t j = 0; j < q; j++) pred += l[p + j] * u[j];
            // Rows of one subject in sequence share the filled block, so it is rebuilt just when
            // the subject changes.
            if (s != lastSubject) {
              const double* C21 = c->subjC21Blocks + (int64_t)s * q * p;
              const double* C22 = c->subjC22Blocks + (int64_t)s * c->zBlockPackedLen;
              for (int32_t j = 0; j < q; j++) {
                // Row p + j of the packed triangle. With p = 3 and j = 1 it starts at element 10
                // and takes 3 values from C21 and 2 from C22.
                double* row = blockC + (int64_t)(p + j) * (p + j + 1) / 2;
                std::memcpy(row, C21 + (int64_t)j * p, sizeof(double) * (size_t)p);
                std::memcpy(row + p, C22 + (int64_t)j * (j + 1) / 2, sizeof(double) * (size_t)(j + 1));
              }
              lastSubject = s;
            }
            var = zmxq1(l, blockC, subjDim, 1);
            L.columnCount = p;
          } else if (sparse) {
            if (borderPivot > 0) {
              std::memset(sparseWork, 0, sizeof(double) * ((size_t)mmeDim + 1));
              std::memcpy(sparseWork, l, sizeof(double) * (size_t)mmeDim);
              for (int32_t j = 0; j < (int32_t)aliased.size(); j++)
                if (aliased[(size_t)j]) sparseWork[j] = 0;
              // One solve with the right side (l, 0) serves both results. A border element of -6
              // with pivot 2 gives pred = 3, and l'w = 20 gives var = 20 - 36 / 2 = 2. The border
              // element must be 0 on entry, hence the clearing above.
              zsluso2(mmeDim + 1, c->spPosition, c->spFactorIndex, c->spFactorValues, sparseWork);
              pred = -sparseWork[mmeDim] / borderPivot;
              double lw = 0;
              for (int32_t j = 0; j < mmeDim; j++) lw += l[j] * sparseWork[j];
              var = lw - sparseWork[mmeDim] * sparseWork[mmeDim] / borderPivot;
              // With a profiled residual variance the solve gives the variance as a ratio to s2;
              // the prediction needs no such factor.
              if (c->residualMethod >= 2 && !std::isnan(s2)) var *= s2;
            } else {
              pred = var = qorMissing();
            }
          } else if (haveFull || q == 0) {
            const int32_t order = haveFull ? mmeDim : p;
            pred = 0;
            for (int32_t j = 0; j < order; j++) pred += l[j] * solution[j];
            var = zmxq1(l, C, order, 1);
            L.columnCount = order;
          } else {
            // No form of the equations to predict the random effects from.
            pred = var = qorMissing();
          }
        }
        // On request a row without response gets the variance of a new observation. Rows from the
        // missing-row pass are left out, since their variance already includes the row's own.
        if (newObsVariance && kind == 1 && yMissing && !fromMissingPass && !qorIsMissing(var)) {
          double add = std::isnan(s2) ? 0.0 : s2;
          if (c->haveWeight && c->localEffectMode != 2 && lay.weightOffset >= 0) {
            const double w = rec[lay.weightOffset];
            // A usable weight divides the residual variance: s2 = 4 and weight 2 add 2. With a
            // missing or nonpositive weight the whole s2 is added.
            if (!qorIsMissing(w) && w > 0) add /= w;
          }
          var += add;
        }
        // 17. Inference.
        if (!qorIsMissing(var) && var < 0) var = qorMissing();
        if (qorIsMissing(pred) || qorIsMissing(var)) {
          L.stdErr = L.lowerLimit = L.upperLimit = qorMissing();
        } else if (f.ds) {
          nrvlife(&L, 0);
          if (f.derivDf && ddfValue != 0) L.denDf = ddfValue;
          // Without fixed columns a variance below the singular tolerance is reported as a
          // standard error of 0 instead of missing.
          if (var < L.singularTol && qorIsMissing(L.stdErr) && p == 0 && !fromMissingPass) L.stdErr = 0;
          L.lowerLimit = nrvReportedResponse(c, L.lowerLimit);
          L.upperLimit = nrvReportedResponse(c, L.upperLimit);
        }
        // The row's own inputs for the next row.
        if (f.derivDf && !fromMissingPass) {
          L.derivMatrices = initial.derivMatrices;
          L.workCapacity = initial.workCapacity;
          L.krWork = initial.krWork;
          L.krBaseCov = initial.krBaseCov;
        }
        // nrvMissingRowInference may have pointed lMatrix at its single 1, set the order to 1 and
        // switched the df method off. All of it has to go back, or the next row would be inferred
        // without its own l.
        if (fromMissingPass) {
          L.dfMethod = missing.dfMethod;
          L.lMatrix = initial.lMatrix;
          L.sparseMme = initial.sparseMme;
          L.derivMatrices = initial.derivMatrices;
          L.workCapacity = initial.workCapacity;
          L.krWork = initial.krWork;
          L.krBaseCov = initial.krBaseCov;
          L.columnCount = sparse ? mmeDim : p;
        }
        // 18. Residuals.
        v[kResid] = qorIsMissing(y) || qorIsMissing(pred) ? qorMissing() : (y - c->responseShift) - pred;
        if (f.scaledForData || f.scaledPanel) {
          v[kScaledResid] = qorIsMissing(v[kResid]) || !scaledResid ? qorMissing() : scaledResid[r];
          if (f.scaledForData) v[kScaledDep] = qorIsMissing(y) || !scaledDep ? qorMissing() : scaledDep[r];
        }
        if (f.residuals && !qorIsMissing(v[kResid])) {
          if (f.student && residVar) locals.student = Scaleit(v[kResid], residVar[r], kResidTol);
          if (f.pearson && pearsonVar) locals.pearson = Scaleit(v[kResid], pearsonVar[r], kResidTol);
        }
        // The fit predicts the shifted response: what is written and drawn is on its own scale.
        pred = nrvReportedResponse(c, pred);
        predM = nrvReportedResponse(c, predM);
        // 19. The box-plot record.
        if (f.newBox && list && list->boxFile && !qorIsMissing(y)) {
          double response = 0, weight = 0, frequency = 0;
          const uint32_t st = zlevrgd(&c->levelizer, &response, &weight, &frequency);
          if (st == 0) {
            char* b = list->boxRecord;
            std::memset(b, 0, (size_t)list->boxRecordLength);
            double* d = reinterpret_cast<double*>(b);
            d[0] = y;
            d[1] = v[kResid];
            int32_t at = 16;
            if (f.student) {
              d[2] = locals.student;
              at = 24;
            }
            const int32_t classes = c->levelizer.model ? c->levelizer.model->classCount : 0;
            if (classes > 0 && c->levelizer.levels) std::memcpy(b + at, c->levelizer.levels, 4 * (size_t)classes);
            // Same padding as in OpenBoxFile: 3 levels take 12 bytes and advance by 16.
            at += (4 * classes + 7) / 8 * 8;
            boxNumber++;
            if (identifier && !list->obsno) {
              // Reads the current row's ID values into identifier; this has to come before the
              // copy.
              if (idGroup) xyvget(idGroup, nullptr);
              std::memcpy(b + at, identifier, (size_t)idLength);
            } else {
              // The number of the record stands in when the input cannot supply its own
              // observation numbers.
              int64_t obs = boxNumber;
              if (obsNumbersAvailable) xonote(reader, 7, &obs);
              std::memcpy(b + at, &obs, 8);
            }
            const int32_t rc = xcwrite(list->boxFile, b, list->boxRecordLength);
            if (rc < 0) {
              xprrlog(0, (QorStatus)rc);
              xexit(rc, 0);
            }
            list->boxRecordCount++;
          }
        }
      }
      // 21. The output row, for every observation.
      if (f.ds && putGroup) {
        if (excluded) L.denDf = qorMissing();
        // Writes what the bound addresses hold at this moment, so the values of the row must be
        // final. Excluded observations are written too, with their input variables and missing
        // results.
        const int32_t rc = xyvput(static_cast<QorPutGroup*>(putGroup), 0);
        if (rc != 0) xofprc(xoreadr(kind == 1 ? c->outpData : c->outpmData), 4, (QorStatus)rc);
      }
      // 22. The graph row.
      if (f.anyPlot && f.anyPanel && !excluded && !qorIsMissing(y) && !qorIsMissing(var) && !qorIsMissing(pred) &&
          nrvResidualPlots.panelRow) {
        NrvResidualRow row{};
        int64_t obs = n + 1;
        // When box plots are drawn as well, the panels take the record's number, so both name an
        // observation by the same count.
        if (f.newBox) obs = boxNumber;
        else if (obsNumbersAvailable) xonote(reader, 7, &obs);
        row.observation = obs;
        row.subject = c->nSubjects == 0 ? -1 : s;
        row.observed = y;
        row.pred = pred;
        row.predM = predM;
        row.resid = v[kResid];
        row.student = locals.student;
        row.pearson = locals.pearson;
        row.scaled = v[kScaledResid];
        nrvResidualPlots.panelRow(c, kind, &row, inset);
      }
    }
  }

  // After the pass: the graphs, the box plots, the box-plot file.
  if (f.anyPanel && nrvResidualPlots.closePanels) nrvResidualPlots.closePanels(c, kind, inset);
  if (f.newBox && list) {
    if (nrvResidualPlots.boxPlots &&
        nrvResidualPlots.boxPlots(c, kind, obsNumbersAvailable, f.student, identifier, idLength) != 0)
      xpmlog(337, 1019);
    if (list->boxFile) xcclose(list->boxFile, 1);
    list->boxFile = nullptr;
    // The record is one of this call's areas and is freed below, so the list must not keep it.
    list->boxRecord = nullptr;
  }
  nrvMissingRowRelease(c, &missing);
  if (formBlocks) {
    nrvReleaseSubjectBlocks(&formed);
    // The context gets its own blocks back before a later step could look at the released ones.
    c->subjC21Blocks = savedC21;
    c->subjC22Blocks = savedC22;
    c->randSolution = savedU;
    c->zBlockPackedLen = savedBlockLen;
  }
  // Copied into the same record, so the addresses bound for StdErrPred, DF, Lower and Upper stay
  // good.
  L = initial;
  a.release();
  return 0;
}
