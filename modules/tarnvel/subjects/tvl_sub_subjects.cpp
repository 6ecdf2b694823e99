// The sub-subject tree of a BY group over the tvlAvl2 operations; its nodes
// come from the BY-group pool and go with it.
#include "subjects/tvl_sub_subjects.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "state/tvl_exit.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_utility_files.h"
#include "state/tvl_state.h"
#include "subjects/tvl_avl.h"

namespace {

// A node: the runtime header, the key's address, then the key and its indexes.
struct SubNode {
  // Must stay first: the tree hands back node addresses as void*, and they are cast straight to
  // SubNode.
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
  // Room for K key words and K indexes, 8 bytes each. With K = 3 that is 48 bytes from words on:
  // words[0..2] hold the key and words[3..5] its indexes.
  const int64_t bytes = (int64_t)offsetof(SubNode, words) + 16 * (int64_t)K;
  SubNode* n = static_cast<SubNode*>(vmalcp_handler(pool, bytes, 0x3006));
  if (!n) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  std::memset(n, 0, (size_t)bytes);
  // The tree reads keys through this address. It points into the node itself, so a key stays valid
  // after the caller's row buffer is overwritten.
  n->key = n->words;
  return n;
}

}  // namespace

// Updates indexes in place from the previous key to this one, so calls must follow key order. For
// K = 2, the keys (5,1), (5,3), (6,1) give (0,0), (0,1), (1,0). A caller with no previous key can
// start both arrays at -1: a first key whose outermost word is not -1 then gets all zeros.
void tvlNextSubSubjectIndexes(const int64_t* previous, const int64_t* key, int32_t K, int64_t* indexes) {
  if (key[0] != previous[0]) {
    indexes[0]++;
    for (int32_t j = 1; j < K; j++) indexes[j] = 0;
    return;
  }
  for (int32_t j = 1; j < K; j++)
    if (key[j] != previous[j]) indexes[j]++;
}

void tvlSubSubjectIndexes(const int64_t* keys, int64_t n, int32_t K, int64_t* indexes) {
  for (int64_t r = 0; r < n; r++) {
    int64_t* out = indexes + r * K;
    if (r == 0) {
      std::memset(out, 0, sizeof(int64_t) * (size_t)K);
      continue;
    }
    // Each row starts as a copy of the row before, because the step below only changes the
    // counters that move.
    std::memcpy(out, out - K, sizeof(int64_t) * (size_t)K);
    tvlNextSubSubjectIndexes(keys + (r - 1) * K, keys + r * K, K, out);
  }
}

namespace {

SubTree* newTree(TvlProcState* s, int32_t K) {
  MemPool* pool = s->byGroupPool;
  SubTree* tree = static_cast<SubTree*>(vmalcp_handler(pool, sizeof(SubTree), 0x3006));
  if (!tree) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  // The lock is null, so even the locked operations would run on this tree without locking.
  tree->control = {nullptr, kTvlAvlKeyOffset, K, nullptr};
  tree->pool = pool;
  return tree;
}

// Inserts key with its indexes; a duplicate key keeps the first indexes and
// its node memory serves the next key.
void insert(TvlProcState* s, SubTree* tree, SubNode** spare, const int64_t* key, const int64_t* indexes) {
  const int32_t K = tree->control.keyLength;
  // A spare node can be refilled as it is: its key address still points at its own words, and both
  // the key and the indexes are overwritten below.
  SubNode* n = *spare ? *spare : newNode(s, tree->pool, K);
  std::memcpy(n->words, key, sizeof(int64_t) * (size_t)K);
  std::memcpy(n->words + K, indexes, sizeof(int64_t) * (size_t)K);
  *spare = tvlAvl2.adder(&tree->control, n) == n ? nullptr : n;
}

// The keys of UTOBS in file order, their indexes counted on the way; the
// index-record buffer is given back as it was.
int32_t fromIndexFile(TvlProcState* s, SubTree* tree) {
  const int32_t K = tree->control.keyLength;
  const int64_t cells = s->indexRecordLength;
  int64_t* buffer = reinterpret_cast<int64_t*>(s->indexRecord);
  // An index record has three words ahead of its K key words, so a shorter record cannot hold the
  // key.
  if (!buffer || cells < 3 + K) return 1;
  std::vector<int64_t> saved(buffer, buffer + cells), rec((size_t)cells), previous((size_t)K), indexes((size_t)K, 0);
  SubNode* spare = nullptr;
  for (int64_t r = 0; r < s->nObsUsed; r++) {
    if (tvlutReadIndex(s, r == 0 ? 0 : -1, rec.data(), cells) != 0) return 1;
    const int64_t* key = &rec[3];
    // The first key has no predecessor and keeps the zero indexes set above.
    if (r > 0) tvlNextSubSubjectIndexes(previous.data(), key, K, indexes.data());
    insert(s, tree, &spare, key, indexes.data());
    std::memcpy(previous.data(), key, sizeof(int64_t) * (size_t)K);
  }
  std::memcpy(buffer, saved.data(), sizeof(int64_t) * (size_t)cells);
  return 0;
}

}  // namespace

bool tvlSubSubjectRowsOnFile(int64_t nodes, int32_t cells, int64_t kilobytes) {
  // 0.009765625 is 10/1024: ten times the row bytes, in kilobytes. For 1000 nodes of 2 cells the
  // rows take 32000 bytes and the limit is 312.5, so 312 kilobytes sends them to file and 313
  // keeps them in memory.
  return (double)kilobytes < 0.009765625 * 16.0 * (double)nodes * (double)cells;
}

int32_t tvlSubSubjectStoreBegin(TvlProcState* s, TvlSubSubjectStore* st, int64_t nodes, int32_t K, bool onFile) {
  // Leaves rows at 0 and file null, so releasing a store held in memory closes nothing.
  std::memset(st, 0, sizeof *st);
  st->width = K;
  st->onFile = onFile ? 1 : 0;
  if (onFile) {
    if (tvlutOpenMember(&st->file, "UTSST") != 0 || xcpntd(st->file, 0.0) < 0) return 6;
    return 0;
  }
  const int64_t n = nodes > 0 ? nodes : 1;
  // One block holds both arrays, levels in the first half and counters in the second. With n = 5
  // and K = 2 it is 160 bytes, and counters starts at word 10.
  int64_t* rows = static_cast<int64_t*>(vmalcp_handler(s->byGroupPool, 16 * n * K, 0x3004));
  if (!rows) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  st->levels = rows;
  st->counters = rows + n * K;
  st->capacity = n;
  return 0;
}

int32_t tvlSubSubjectStoreAdd(TvlProcState*, TvlSubSubjectStore* st, const int64_t* levels, const int64_t* counters) {
  const int32_t K = st->width;
  if (st->onFile) {
    if (xcwrite(st->file, levels, 8 * (int64_t)K) < 0 || xcwrite(st->file, counters, 8 * (int64_t)K) < 0) return 6;
  } else {
    // The arrays do not grow: nodes given at the start must cover every row added later.
    if (st->rows >= st->capacity) return 6;
    std::memcpy(const_cast<int64_t*>(st->levels) + st->rows * K, levels, 8 * (size_t)K);
    std::memcpy(const_cast<int64_t*>(st->counters) + st->rows * K, counters, 8 * (size_t)K);
  }
  // Counted only once both halves are stored, so a failed write never adds to the rows that
  // tvlsubt reads back.
  st->rows++;
  return 0;
}

void tvlSubSubjectStoreRelease(TvlSubSubjectStore* st) {
  if (st->file) xcclose(st->file, 1);
  // Cleared so that a second release does nothing.
  st->file = nullptr;
}

int32_t tvlsubt(TvlProcState* s, const TvlSubSubjectStore* source) {
  const int32_t K = source ? source->width : s->subjectIndex ? s->subjectIndex->levelCells : 0;
  if (K < 1) return 1;
  SubTree* tree = newTree(s, K);
  if (source && source->onFile) {
    // The rows as written: a node's levels, then its counters.
    std::vector<int64_t> row(2 * (size_t)K);
    if (!source->file || xcpntd(source->file, 0.0) < 0) return 1;
    SubNode* spare = nullptr;
    for (int64_t r = 0; r < source->rows; r++) {
      // One read takes back what two writes of 8K bytes each put down, so the levels fill the
      // first K words of row and the counters the rest.
      if (xcread(source->file, row.data(), 16 * (int64_t)K) < 0) return 1;
      insert(s, tree, &spare, row.data(), row.data() + K);
    }
  } else if (source) {
    SubNode* spare = nullptr;
    for (int64_t r = 0; r < source->rows; r++)
      insert(s, tree, &spare, source->levels + r * K, source->counters + r * K);
  } else if (fromIndexFile(s, tree) != 0) {
    return 1;
  }
  // Set only after every row is in, so a failed build leaves the group's tree pointer as it was.
  s->subSubjectTree = tree;
  return 0;
}

int32_t tvlsubid(TvlProcState* s, const int64_t* key, int64_t* indexes) {
  // The tree of the keys in UTOBS, built at the first look-up.
  if (!s->subSubjectTree && s->subjectIndex && s->subjectIndex->levelCells > 0) tvlsubt(s, nullptr);
  const SubTree* tree = static_cast<const SubTree*>(s->subSubjectTree);
  const int32_t K = tree ? tree->control.keyLength : 0;
  // The finder expects the address of a word that holds the key's address, the same form as the
  // key word in a node, hence &key and not key. The look-up passes the root by value, so casting
  // away const changes nothing in the control record.
  const SubNode* n = tree ? static_cast<const SubNode*>(tvlAvl2.finder(const_cast<TvlAvlControl*>(&tree->control), &key))
                          : nullptr;
  if (!n) {
    const int32_t width = tree ? K : s->subjectIndex ? s->subjectIndex->levelCells : 0;
    for (int32_t j = 0; j < width; j++) indexes[j] = -1;
    return width;
  }
  // The indexes lie right behind the K key words of the node.
  std::memcpy(indexes, n->words + K, sizeof(int64_t) * (size_t)K);
  return 0;
}
