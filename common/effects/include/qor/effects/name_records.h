// The name-making records behind default-style parameter names: naming classes
// (CLASS variables and constructed effects) with their levels, continuous
// variables and one record per design column. Names are blank-padded fields of
// the session's name width n (at most 32 bytes); labels hold 256 bytes.
#pragma once
#include <cstdint>

#include "qor/mempool.h"

struct NameClass;

struct NameLevel {
  NameLevel* next;
  char name[32];       // the level's name ("class" in the listing)
  char label[256];
  char shortName[32];
  char label2[256];    // second label
  NameClass* owner;
  char prefixed[32];   // prefixed name, made by zmnprcl
  double freq;
  int32_t addflag;
};

struct NameClass {
  char name[32];
  char reflev[32];          // listing only
  char prefixWork[256];
  char label[256];
  int32_t nfl;              // room for the level part of names; at least 2 is used
  int32_t nflen;            // listing only
  int32_t cprefix;          // name characters before each level; -1 default rule
  int32_t lprefix;          // label characters before each level; -1 the whole label
  int32_t nameLimit;        // 1 .. n - 1: largest name length of the class; otherwise n
  char sepnv[8];            // text between label prefix and level label; blank when empty
  int32_t sepnvLength;
  NameLevel* levels;
  char order;               // listing only
  int32_t varnum, nclasses, classnum, index;
  int16_t numeric;          // nonzero: level labels are aligned numbers
  int16_t reflevfound, firstinfun, orthcoding;
};

struct NameCont {
  char name[32];
  char label[256];
};

struct NameColumn {
  char name[32];
  char label[256];
  NameLevel** levels;       // constructed, crossed, nested entries in that order
  int32_t nways;
  NameCont** conts;
  int32_t contCount;
  int32_t leading;          // entries that are constructed or crossed
  const char* sepint;       // label separator; " * " when none
  int32_t sepintLength;
  uint8_t contFirst;        // the continuous part goes first in the name
  int32_t funcNum, effectNum;
};

extern "C" {

NameClass* zmnalcl(int32_t count, MemPool* pool);
void zmnprcl(NameClass* records, int32_t count);
void zmname(NameColumn* columns, int32_t count);
// Mode 0: the numeric-looking rule of VALIDVARNAME; mode 1: the host's zname.
void zmzname(void* context, char* buffer, int32_t width, int32_t mode);
int32_t zmnlcon(char* destination, const char* source, int32_t destinationLength, int32_t sourceLength,
                const char* separator, int32_t separatorLength);

}  // extern "C"

// Trimmed length of a blank-padded field.
int32_t qorNameTrimmed(const char* field, int32_t width);
