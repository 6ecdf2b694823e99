// What the four LS-means plots share: the state zlsmgr sets up for them, the
// hidden data object they fill and the graph request they end with.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "qor/hypotheses/lsm_graph_request.h"
#include "qor/services.h"
#include "qor/vep.h"

namespace lsmplot {

constexpr int32_t kCatalog = 183;

enum Kind { kMean, kDiff, kControl, kAnom };

struct State {
  LsmGraphRequest* req;
  MemPool* pool;
  Kind kind;
  double* est;          // level count estimates
  double* lim;          // limit pairs, or NULL (mean plot without limits)
  VepText* yText;       // the y-axis text (183/228 or the response name)
  VepText* templatePath;  // NULL when data only
  VepText* adjustName;    // NULL: no adjustment text
  double* row;          // the plot's row record
};

// A hidden data object: its parent, the object and the output instance.
struct Table {
  void* parent;
  void* data;
  void* instance;
};

// Blocks from the plot's work pool, zero-filled; the step ends when it is exhausted.
void* Alloc(State* s, int64_t bytes);

// 147 "data" named name with label 183/label; its "Title" is the same message.
void SetUpTable(Table* t, int32_t label, const char* name);
// kind 0 character (width bytes), 1 integer ("BEST" 8), 2 double; the label is
// 183/label when label > 0, else labelText.
void AddColumn(Table* t, int32_t kind, int32_t width, const void* address, int32_t label, VepText* labelText,
               const char* name);
// 298, then 422 under the phantom path; the output layer fills the slot.
void OutTable(Table* t, const char* path, void** slot);
void EmitRow(Table* t);
// 299 and 428.
void CloseTable(Table* t);

// One dynamic variable of the graph request.
struct Dyn {
  const char* name;
  int kind;  // 0 text, 1 integer, 2 double
  VepText* text;
  int32_t integer;
  double number;
};
inline Dyn DynText(const char* n, VepText* t) { return Dyn{n, 0, t, 0, 0}; }
inline Dyn DynInt(const char* n, int32_t v) { return Dyn{n, 1, nullptr, v, 0}; }
inline Dyn DynDouble(const char* n, double v) { return Dyn{n, 2, nullptr, 0, v}; }

// 2826 on the output parent: name, description, label, template, the data
// object named by the slot, and the dynamics.
void CreateGraph(State* s, const char* name, VepText* description, VepText* label, void** slot, const Dyn* dyn,
                 int32_t count);

// The catalog text's length (0 when it has none).
int64_t MessageLength(int32_t number);
// A character cell: the text blank-padded to width bytes.
void PutText(char* cell, int32_t width, VepText* text);
void PutBytes(char* cell, int32_t width, const char* bytes, int64_t length);

// The plots.
int32_t MeanPlot(State* s);
int32_t DiffPlot(State* s);
int32_t ControlPlot(State* s);

}  // namespace lsmplot
