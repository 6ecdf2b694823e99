// The sub-subject tree of a BY group over the tvlAvl2 operations; its nodes
// come from the BY-group pool and go with it.
#include "subjects/tvl_sub_subjects.h"

#include <cstring>

#include "driver/tvl_driver.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "data/tvl_subject_index.h"
#include "state/tvl_state.h"
#include "subjects/tvl_avl.h"

namespace {

// A node: the runtime header, the key's address, then the key and its indexes.
struct SubNode {
  AvlNode header;
  const int64_t* key;
  int64_t words[1];  // K key words, then K indexes
};
static_assert(offsetof(SubNode, key) == (size_t)kTvlAvlKeyOffset, "the key address follows the node header");

struct SubTree {
  TvlAvlControl control;
  MemPool* pool;        // the pool the nodes came from (the group's)
};

SubNode* newNode(TvlProcState* s, MemPool* pool, int32_t K) {
  const int64_t bytes = (int64_t)offsetof(SubNode, words) + 16 * (int64_t)K;
  SubNode* n = static_cast<SubNode*>(vmalcp_handler(pool, bytes, 0x3006));
  if (!n) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  std::memset(n, 0, (size_t)bytes);
  n->key = n->words;
  return n;
}

}  // namespace

void tvlSubSubjectIndexes(const int64_t* keys, int64_t n, int32_t K, int64_t* indexes) {
  for (int64_t r = 0; r < n; r++) {
    const int64_t* key = keys + r * K;
    int64_t* out = indexes + r * K;
    if (r == 0) {
      std::memset(out, 0, sizeof(int64_t) * (size_t)K);
      continue;
    }
    std::memcpy(out, out - K, sizeof(int64_t) * (size_t)K);
    const int64_t* prev = key - K;
    if (key[0] != prev[0]) {
      out[0]++;
      for (int32_t j = 1; j < K; j++) out[j] = 0;
      continue;
    }
    for (int32_t j = 1; j < K; j++)
      if (key[j] != prev[j]) out[j]++;
  }
}

int32_t tvlsubt(TvlProcState* s, const TvlSubSubjectStore* source) {
  if (!source || source->onFile) return 1;
  const int32_t K = source->width;
  MemPool* pool = s->byGroupPool;
  SubTree* tree = static_cast<SubTree*>(vmalcp_handler(pool, sizeof(SubTree), 0x3006));
  if (!tree) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  tree->control = {nullptr, kTvlAvlKeyOffset, K, nullptr};
  tree->pool = pool;
  SubNode* spare = nullptr;
  for (int64_t r = 0; r < source->rows; r++) {
    SubNode* n = spare ? spare : newNode(s, pool, K);
    std::memcpy(n->words, source->levels + r * K, sizeof(int64_t) * (size_t)K);
    std::memcpy(n->words + K, source->counters + r * K, sizeof(int64_t) * (size_t)K);
    // A duplicate key keeps the first row's indexes; its node serves again.
    spare = tvlAvl2.adder(&tree->control, n) == n ? nullptr : n;
  }
  s->subSubjectTree = tree;
  return 0;
}

int32_t tvlsubid(TvlProcState* s, const int64_t* key, int64_t* indexes) {
  const SubTree* tree = static_cast<const SubTree*>(s->subSubjectTree);
  const int32_t K = tree ? tree->control.keyLength : 0;
  const SubNode* n = tree ? static_cast<const SubNode*>(tvlAvl2.finder(const_cast<TvlAvlControl*>(&tree->control), &key))
                          : nullptr;
  if (!n) {
    const int32_t width = tree ? K : s->subjectIndex ? s->subjectIndex->levelCells : 0;
    for (int32_t j = 0; j < width; j++) indexes[j] = -1;
    return width;
  }
  std::memcpy(indexes, n->words + K, sizeof(int64_t) * (size_t)K);
  return 0;
}
