// The oats store with items added, written under a name of its own, and a
// service entry in this test program with that store as its input.
#pragma once
#include "core/host_services.h"
#include "core/osk_service.h"
#include "store/osk_store.h"
#include "store_fixture.h"

namespace oskstore {

// Writes the store of dir/oatsfit.qis with the items added to its top level
// as dir/<member>.qis.
inline void writeOatsWith(const std::string& dir, const std::string& member,
                          std::vector<std::unique_ptr<qor::host::ItemNode>> added) {
  Store s = decode(readBytes(dir + "/oatsfit.qis"));
  EXPECT_EQ(s.status, 0u);
  for (auto& n : added)
    if (n) s.root->children.push_back(std::move(n));
  writeBytes(dir + "/" + member + ".qis", qor::host::encodeItemStore(*s.root, s.tag));
}

// An input store handle for FITS.<MEMBER> in the service entry b.
inline OskStoreHandle* inputStore(OskContext* b, const std::string& name) {
  OskStoreHandle* in =
      static_cast<OskStoreHandle*>(oskAlloc(b, static_cast<MemPool*>(b->servicePool), sizeof *in, 0));
  std::memset(in, 0, sizeof *in);
  std::snprintf(in->storeName, sizeof in->storeName, "%s", name.c_str());
  in->nameLength = (int32_t)std::strlen(in->storeName);
  in->name = in->storeName;
  b->stores->inputStore = in;
  return in;
}

}  // namespace oskstore
