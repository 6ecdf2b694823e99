// The module's entry handshake and the version record of the common library.
#include <cstring>
#include "qor/gcb.h"
#include "qor/module_image.h"

extern "C" {

void himodcn(void) {}

const ImageInfoRecord* mcn_main(void* gcb, void* pidb) {
  v_global_gcb_anchor = gcb;
  v_global_pidb_anchor = pidb;
  himodcn();
  Exported_HKHandle = static_cast<Gcb*>(gcb)->hk;
  return &vi_mcn;
}

static const char kEmpty[] = "";
static const char kHotfix[] = "QOR_VERSION_HOTFIX_NUMBER=                                       ";
static const char kDescription[] = "VERCON_IMAGE_DESCRIPTION=                                        ";
static_assert(sizeof(kHotfix) - 1 == 65 && sizeof(kDescription) - 1 == 65, "65-character fields");

QOR_EXPORT extern const VersionRecord info;
const VersionRecord info = {
    QOR_RELEASE_ID, "qor/common", kEmpty, 1797379200ull /* 2026-12-16 00:00 UTC */,
    "QORSTAT", "C0DE0001", "QORSTAT", "QOR0000000000000001", kEmpty, "version", "::", kEmpty,
    kHotfix, "C0DE0002", kDescription, "Linux x86_64", "Wed Dec 16 00:00:00 UTC 2026",
    {0, 0, 0, 0, 0, 0, 0, 0, 0}};

void hkvercn1(void* destination) {
  // Word for word, exactly 208 bytes.
  const uint64_t* src = reinterpret_cast<const uint64_t*>(&info);
  uint64_t* dst = static_cast<uint64_t*>(destination);
  for (int i = 0; i < 26; i++) dst[i] = src[i];
}
}
