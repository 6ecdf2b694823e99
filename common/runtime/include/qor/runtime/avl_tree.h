// Intrusive threaded AVL trees. A record begins with AvlNode; its key lies at a
// byte offset passed with every call. Empty child positions hold threads: the
// in-order neighbour's address with bit 0 set (1 alone: no neighbour).
#pragma once
#include <cstdint>

struct AvlNode {
  uintptr_t left;
  uintptr_t right;
  int16_t balance;  // height(right) - height(left)
};

extern "C" {
// Insert: the record, or the resident record with an equal key (nothing changed).
void* zavl_add_lng(AvlNode** root, void* record, intptr_t offset, intptr_t length);
void* zavl_add_int(AvlNode** root, void* record, intptr_t offset, intptr_t length);
void* zavl_add_chra(AvlNode** root, void* record, intptr_t offset, intptr_t length);
void* zavl_add_tchra(AvlNode** root, void* record, intptr_t offset, intptr_t length);
// Find and remove take the address of a key value, not of a record.
void* zavl_find_lng(AvlNode* root, const void* key, intptr_t offset, intptr_t length);
void* zavl_find_int(AvlNode* root, const void* key, intptr_t offset, intptr_t length);
void* zavl_find_chra(AvlNode* root, const void* key, intptr_t offset, intptr_t length);
void* zavl_find_tchra(AvlNode* root, const void* key, intptr_t offset, intptr_t length);
void* zavl_rem_lng(AvlNode** root, const void* key, intptr_t offset, intptr_t length);
void* zavl_rem_int(AvlNode** root, const void* key, intptr_t offset, intptr_t length);
void* zavl_rem_chra(AvlNode** root, const void* key, intptr_t offset, intptr_t length);
void* zavl_rem_tchra(AvlNode** root, const void* key, intptr_t offset, intptr_t length);

// Keys held by address (the record's word at offset holds the address of
// length int64 components, compared in order); the key arguments of find,
// remove and near are the address of a word that holds the key's address.
void* zavl_add_i64v(AvlNode** root, void* record, intptr_t offset, intptr_t length);
void* zavl_find_i64v(AvlNode* root, const void* key, intptr_t offset, intptr_t length);
void* zavl_rem_i64v(AvlNode** root, const void* key, intptr_t offset, intptr_t length);
// The record with the key, or null; *below and *above (either may be null)
// receive its neighbours in key order, or without a match the greatest
// record below the key and the smallest above it (null where none is).
void* zavl_near_i64v(AvlNode* root, const void* key, intptr_t offset, intptr_t length, AvlNode** below,
                     AvlNode** above);

// The same four over keys of length doubles held by address, compared
// component by component; a component where neither value is below the other
// (equal, or a NaN on either side) passes to the next.
void* zavl_add_f64v(AvlNode** root, void* record, intptr_t offset, intptr_t length);
void* zavl_find_f64v(AvlNode* root, const void* key, intptr_t offset, intptr_t length);
void* zavl_rem_f64v(AvlNode** root, const void* key, intptr_t offset, intptr_t length);
void* zavl_near_f64v(AvlNode* root, const void* key, intptr_t offset, intptr_t length, AvlNode** below,
                     AvlNode** above);

AvlNode* zavl_first_node(AvlNode* node);
AvlNode* zavl_last_node(AvlNode* node);
AvlNode* zavl_next_node(AvlNode* node);
AvlNode* zavl_prev_node(AvlNode* node);
// Relinks the records as a doubly threaded list in key order; its first node.
AvlNode* zavl2list(AvlNode* root);
}
