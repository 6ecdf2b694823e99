// The output layer's live objects: the handles modules hold, the node behind
// each handle, and the per-step state (managers, open groups, heading lines).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qor/host_class.h"
#include "qor/status.h"
#include "output/document.h"

namespace qor::host {

enum class NodeKind : uint32_t {
  Root = 1,
  Manager,
  OutputTable,     // "data": a table or a phantom data object
  Factoid,
  Matrix,
  OutputGroup,
  Title,
  Instance,  // what method 422 returns
  Container, // method 943
  TextRenderer,
  FormatStream,
};
const char* nodeKindName(NodeKind kind);

struct VepNode;

// What a module holds: first word the class, as every host object.
struct VepHandle {
  const HostClass* cls;
  uint64_t magic;
  VepNode* node;
};

// A column's bound cell.
struct CellBinding {
  const void* address = nullptr;
  int32_t type = 5;
  int32_t charLength = 0;
};

struct MakeRequest {
  std::string tableName;
  void* descriptor = nullptr;
  int written = 0;  // tables written so far (later ones append)
};

struct VepNode {
  VepHandle handle{};
  NodeKind kind = NodeKind::OutputTable;
  VepNode* manager = nullptr;  // the manager the object belongs to
  std::vector<std::string> groupPath;

  // Tables, factoids, matrices.
  int tableIndex = -1;
  std::vector<CellBinding> bindings;
  bool rowsStarted = false;
  bool closed = false;
  bool registered = false;
  bool printed = false;
  int64_t expectedRows = 0;

  // Managers.
  int32_t catalog = 0;
  std::vector<VepNode*> openGroups;
  std::vector<std::string> headings;
  std::vector<MakeRequest> makes;
  bool nextAsDataSet = false;
  std::vector<VepNode*> pendingFinish;  // closed, not (yet) registered tables
  bool managerClosed = false;

  // Groups.
  int groupIndex = -1;
  bool groupClosed = false;

  // Titles: text attached to an instance at release.
  std::string text;
  char align = 'c';

  // Instances and containers.
  VepNode* target = nullptr;
  std::vector<int> members;  // document table indexes of a container

  // Matrices: the data until method 388 finishes the table.
  struct MatrixData {
    const double* data = nullptr;
    int64_t rows = 0, cols = 0;
    std::string storage = "rf";
    int32_t decimals = -1;
    std::vector<std::string> rowLabels, colLabels;
    std::string rowPrefix = "Row", colPrefix = "Col";
    std::string valueLabel;
    // Further layers of the same order (method 462 with entry 384 set): their
    // columns follow the first layer's, named by the prefix and the column name.
    struct Layer {
      const double* data = nullptr;
      std::string storage = "rf";
      std::string prefix;
      int32_t decimals = -1;
    };
    std::vector<Layer> layers;
  } matrix;
};

// The node of a handle, of an address holding a handle, or null.
VepNode* resolveNode(const void* p);

// Creates a node with its handle; the node lives until the step ends.
VepNode* newNode(NodeKind kind);

// The root object xobinit writes into a module's block.
void* newRootObject();

// Catalog of the manager that last received a call (catalog 0 of vepmsg).
int32_t currentManagerCatalog();
void setCurrentManager(VepNode* manager);

// The output path of an instance or table ("Norva.Means.CovParms").
bool outputPathOfHandle(const void* handle, std::string* path);

// Graphics enabled (the answer to query 1334).
bool graphicsEnabled();
void setGraphicsEnabled(bool on);
// Whether a destination of the run shows graphs (HTML or JSON). Without one the
// procedures behave as with graphics on (same tables and notes) but need not
// build the data of their graphs.
bool graphsShown();
void setGraphsShown(bool shown);

// Heading lines set with xtittst (title statement lines 1..10).
std::vector<std::string>& globalTitles();
// BY line of the current BY group, set by the data layer.
void setByLine(const std::string& text);
const std::string& currentByLine();

// Logs an internal error through xebug and returns the failure status.
QorStatus internalError(const char* format, ...);

// The class records.
const HostClass* classOf(NodeKind kind);

// Closes what is still open and frees the step's objects.
void endOutputStep(bool failed);
// Forgets the document and every object (tests, new session).
void resetOutput();

// Marks the table of a node finished and sends it to the listing, the MAKE
// data sets and the table outputs when it is due.
void finishTable(VepNode* node);
// Finishes the closed tables of a manager that were not registered after all.
void finishPending(VepNode* manager);

}  // namespace qor::host
