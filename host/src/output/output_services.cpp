// The output services that are not text objects: the root object, the
// text-rendering object and the title lines.
#include <cstring>

#include "core/host_services.h"
#include "output/output_state.h"

using namespace qor::host;

// The block's first word receives the root object; method 147 on it (or on the
// block itself) creates the output manager.
int32_t qorh_xobinit(void* block, int64_t flags) {
  (void)flags;
  if (!block) return (int32_t)internalError("xobinit: no output-object block.");
  void* root = newRootObject();
  std::memcpy(block, &root, sizeof root);
  return 0;
}

void* qorh_vepgsm(void) {
  VepNode* n = newNode(NodeKind::TextRenderer);
  return &n->handle;
}

int32_t qorh_vepgshow(void) { return graphsShown() ? 1 : 0; }

// Title line n (1..10) replaces that line and clears the lines below it; no
// text clears from line n on.
int32_t qorh_xtittst(int32_t line, const char* text, int64_t length) {
  if (line < 1 || line > 10) return 1;
  std::vector<std::string>& t = globalTitles();
  if (!text || length == 0) {
    if ((size_t)line <= t.size()) t.resize((size_t)line - 1);
    return 0;
  }
  size_t n = length < 0 ? std::strlen(text) : (size_t)length;
  std::string s(text, n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  t.resize((size_t)line);
  t[(size_t)line - 1] = s;
  return 0;
}
