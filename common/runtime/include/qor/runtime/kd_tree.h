// k-d tree over a point file (a utility file read through a record buffer, or
// an array of record pointers in memory), with k-nearest and radius searches.
#pragma once
#include <cstdint>
#include "qor/mempool.h"
#include "qor/runtime/leftist_heap.h"

struct KdPointFile {
  void* file;          // utility file, or null when the points are only in memory
  int64_t position;    // next record to read or write
  int64_t recordSize;  // bytes per record; the first dim fields are the coordinates
  int64_t capacity;    // records the buffer holds
  int64_t count;       // records (all points when the tree is made)
  int64_t rows;        // records in the buffer; -m: the buffer field is m record pointers to write
  void* buffer;
};

struct KdTree {
  MemPool* pool;
  int64_t points;
  int32_t dim;
  int32_t bucket;
  int32_t depth;
  int64_t capacity;    // node slots
  double* split;
  double* lower;
  double* upper;
  double* saved;
  int64_t* low;        // inner node: low child; bucket: first record
  int64_t* high;       // inner node: high child; bucket: last record
  int32_t* splitDim;   // -1 for a bucket
  int64_t* stack;
  int16_t* state;
  KdPointFile* pointFile;
  int64_t nodes;       // slots used after a successful build, 0 after a failed one
  // Host-private from here.
  uint8_t ownsBuffer;  // the buffer was made by zkdinit and is freed by zkdterm
  uint8_t inMemory;    // the build read every point: searches use the pointer array
};

struct KdSearch {
  const double* query;
  MemPool* pool;        // neighbour records
  HeapNode* heap;       // result: max heap of KdNeighbour, farthest on top
  int32_t weightIndex;  // in doubles; negative: every point weighs 1
  double wanted;        // total weight k; 0 asks for a fixed-radius search
  double radius;
  int32_t payloadOffset;
  int32_t payloadLength;
};

struct KdNeighbour {
  HeapNode node;  // key = squared distance, tie 0
  double weight;
  int64_t record;
  unsigned char payload[8];  // payloadLength bytes
};

extern "C" {
KdTree* zkdinit(KdPointFile* points, int32_t dim, int32_t bucket);
int32_t zkdtree(KdTree* tree, void** pointers);
double zkdfind(KdTree* tree, void** pointers, KdSearch* request);
void zkdterm(KdTree* tree, KdPointFile* points);
int64_t zkduin(KdPointFile* points, void** pointers);
int64_t zkduout(KdPointFile* points);
void* zutcre8(void);
int32_t zilog2(uint64_t n);
}
