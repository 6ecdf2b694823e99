// The naming bridge between the CODE statement and the host module qornnmsr:
// a 208-byte record whose operations the module's entry fills, the counted
// name it checks, and its request area for making output-name stems.
#pragma once
#include <cstddef>
#include <cstdint>

struct BridgeName {
  int64_t zero;
  int64_t length;
  const char* text;
  int64_t reserved[4];
};
static_assert(sizeof(BridgeName) == 56, "bridge name layout");

struct NameBridge;
typedef int32_t (*NameBridgeTerminate)(NameBridge* bridge);
// 0 when the name is accepted under the session's naming rule.
typedef int32_t (*NameBridgeCheck)(NameBridge* bridge, int64_t reserved, const BridgeName* name);
// 0 when the stems of the request were made.
typedef int32_t (*NameBridgeMake)(NameBridge* bridge, int64_t reserved);

struct NameBridge {
  uint8_t reserved0[0x38];
  NameBridgeTerminate terminate;  // 0x38
  uint8_t reserved1[0x20];
  NameBridgeCheck checkName;      // 0x60
  uint8_t reserved2[0x08];
  NameBridgeMake makeNames;       // 0x70
  int64_t makeNamesReady;         // 0x78: non-zero when makeNames may be called
  uint8_t reserved3[0x18];
  void* request;                  // 0x98: the module's request area
  void* image;                    // 0xa0: the module image
  uint8_t reserved4[0x28];
};
static_assert(offsetof(NameBridge, terminate) == 0x38, "bridge layout");
static_assert(offsetof(NameBridge, checkName) == 0x60, "bridge layout");
static_assert(offsetof(NameBridge, makeNames) == 0x70, "bridge layout");
static_assert(offsetof(NameBridge, makeNamesReady) == 0x78, "bridge layout");
static_assert(offsetof(NameBridge, request) == 0x98, "bridge layout");
static_assert(offsetof(NameBridge, image) == 0xa0, "bridge layout");
static_assert(sizeof(NameBridge) == 208, "bridge layout");

// The request of make-names. A name record is a BridgeName the module owns
// (text valid until terminate). Numeric response: the stem goes to entry 0
// of the buffer behind stems (0x38), its label source to entry 0 of the one
// behind labels (0x58). CLASS response (levelTexts given): the response's
// stem behind responseStem (0x20) and label source behind responseLabel
// (0x30); level k's stem at stems[k] and its label source at levelLabels[k].
struct NameBridgeRequest {
  int32_t reserved0;
  int32_t kind;                   // 0x04: 2
  uint8_t flag;                   // 0x08: 1
  uint8_t reserved1[7];
  BridgeName** levelLabels;       // 0x10
  uint8_t reserved2[8];
  BridgeName** responseStem;      // 0x20
  uint8_t reserved3[8];
  BridgeName** responseLabel;     // 0x30
  BridgeName** stems;             // 0x38
  uint8_t reserved4[0x18];
  BridgeName** labels;            // 0x58
  const BridgeName* source;       // 0x60
  const char* levelTexts;         // 0x68: n texts of width bytes
  int32_t levelCount;             // 0x70
  int32_t levelWidth;             // 0x74
};
static_assert(offsetof(NameBridgeRequest, kind) == 0x04, "request layout");
static_assert(offsetof(NameBridgeRequest, levelLabels) == 0x10, "request layout");
static_assert(offsetof(NameBridgeRequest, responseStem) == 0x20, "request layout");
static_assert(offsetof(NameBridgeRequest, responseLabel) == 0x30, "request layout");
static_assert(offsetof(NameBridgeRequest, stems) == 0x38, "request layout");
static_assert(offsetof(NameBridgeRequest, labels) == 0x58, "request layout");
static_assert(offsetof(NameBridgeRequest, source) == 0x60, "request layout");
static_assert(offsetof(NameBridgeRequest, levelTexts) == 0x68, "request layout");
static_assert(offsetof(NameBridgeRequest, levelCount) == 0x70, "request layout");
static_assert(offsetof(NameBridgeRequest, levelWidth) == 0x74, "request layout");

// The entry of qornnmsr: fills the operations and the request area of the bridge.
typedef int32_t (*NameBridgeEntry)(NameBridge* bridge, int64_t* scratch);
