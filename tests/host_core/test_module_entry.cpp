// Loading the real module libraries and checking the records they hand over.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "qor/module_image.h"
#include "qor_test.h"

namespace {

// The library name also serves as the name of the module's entry symbol. The name field holds
// eight characters padded with blanks, plus a terminator that the record itself is not compared
// for.
struct ModuleCase {
  const char* library;
  const char* pcnSymbol;
  const char name[9];
  uint64_t kind;
};

class ModuleEntry : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleEntry, HandsOverItsRecords) {
  const ModuleCase& c = GetParam();
  qor::host::Session& s = qortest::session();
  std::string path = std::string(QOR_MODULE_DIR) + "/lib" + c.library + ".so";
  // The modules export the same names, such as mcn_main and vi_mcn. RTLD_LOCAL keeps them out of
  // the global scope, and each lookup goes through this handle to reach the right module.
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(dl, nullptr) << dlerror();

  auto mcn = reinterpret_cast<const ImageInfoRecord* (*)(void*, void*)>(dlsym(dl, "mcn_main"));
  ASSERT_NE(mcn, nullptr);
  // Only the address of this variable matters: the module must store it in its anchor unchanged.
  int pidb = 0;
  const ImageInfoRecord* image = mcn(s.gcb(), &pidb);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image, dlsym(dl, "vi_mcn"));

  // Anchors and the handle copied out of the control block's word 0x290.
  EXPECT_EQ(*static_cast<void**>(dlsym(dl, "v_global_gcb_anchor")), s.gcb());
  EXPECT_EQ(*static_cast<void**>(dlsym(dl, "v_global_pidb_anchor")), &pidb);
  void* handleWord;
  std::memcpy(&handleWord, reinterpret_cast<const uint8_t*>(s.gcb()) + 0x290, 8);
  EXPECT_EQ(*static_cast<void**>(dlsym(dl, "Exported_HKHandle")), handleWord);

  // The image information record, byte by byte where its bytes are fixed.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(image);
  // The text has 22 characters and the array is zero-filled to 24, so the comparison also covers
  // the two zero bytes before the marker at 0x18.
  char tag[24] = "QOR_Image_Information=";
  EXPECT_EQ(0, std::memcmp(b, tag, 24));
  const uint8_t marker[8] = {0xED, 0xEB, 0xBD, 0xB0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(b + 0x18, marker, 8));
  uint64_t eight;
  std::memcpy(&eight, b + 0x20, 8);
  EXPECT_EQ(eight, 8u);
  EXPECT_EQ(0, std::memcmp(b + 0x70, "001\0\0\0\0\0", 8));

  const ProcControlRecord* const* pcns;
  // Offset 0x60 holds a pointer to a list of record pointers that ends with a null; each module
  // here hands over exactly one.
  std::memcpy(&pcns, b + 0x60, 8);
  ASSERT_NE(pcns[0], nullptr);
  EXPECT_EQ(pcns[1], nullptr);
  EXPECT_EQ(pcns[0], dlsym(dl, c.pcnSymbol));

  const uint8_t* p = reinterpret_cast<const uint8_t*>(pcns[0]);
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  // The fields are read by byte offset rather than through the struct, so a change in the struct's
  // layout fails the test instead of moving along with it.
  std::memcpy(&u16, p + 0, 2);
  EXPECT_EQ(u16, 0);
  std::memcpy(&u16, p + 2, 2);
  EXPECT_EQ(u16, 0xFFFF);
  std::memcpy(&u32, p + 4, 4);
  EXPECT_EQ(u32, 0xFFFFFFFFu);
  // Little-endian bytes: 4 * 256 = 1024.
  const uint8_t k1024[8] = {0, 4, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(p + 8, k1024, 8));
  EXPECT_EQ(0, std::memcmp(p + 0x10, k1024, 8));
  EXPECT_EQ(0, std::memcmp(p + 0x18, c.name, 8));
  std::memcpy(&u64, p + 0x20, 8);
  EXPECT_EQ(u64, 0u);
  void* entry;
  std::memcpy(&entry, p + 0x28, 8);
  EXPECT_EQ(entry, dlsym(dl, c.library));
  std::memcpy(&u64, p + 0x30, 8);
  EXPECT_EQ(u64, c.kind);
  std::memcpy(&u64, p + 0x38, 8);
  EXPECT_EQ(u64, 9683u);
  std::memcpy(&u64, p + 0x48, 8);
  EXPECT_EQ(u64, 15u);

  // The version record: exactly 208 bytes copied, the last nine words zero.
  auto vercn = reinterpret_cast<void (*)(void*)>(dlsym(dl, "hkvercn1"));
  ASSERT_NE(vercn, nullptr);
  uint8_t area[256];
  // The fill value makes a write past byte 208 (26 words of 8 bytes) visible, and it also shows a
  // word that was expected to be zero but was never written.
  std::memset(area, 0xAB, sizeof area);
  vercn(area);
  for (int i = 208; i < 256; i++) ASSERT_EQ(area[i], 0xAB) << "byte " << i << " written";
  uint64_t words[26];
  std::memcpy(words, area, 208);
  // Indexes 17 to 25 are the last nine of the 26 words; the failure text counts words from one.
  for (int w = 17; w < 26; w++) EXPECT_EQ(words[w], 0u) << "word " << w + 1;
  const char* versionText;
  std::memcpy(&versionText, area + 9 * 8, 8);
  EXPECT_STREQ(versionText, "version");
  const char* hotfix;
  std::memcpy(&hotfix, area + 12 * 8, 8);
  // The prefix takes 26 of the 65 characters. The text is reached through a pointer the module
  // supplied, so it is read before dlclose.
  EXPECT_EQ(std::strlen(hotfix), 65u);
  EXPECT_EQ(std::string(hotfix).rfind("QOR_VERSION_HOTFIX_NUMBER=", 0), 0u);
  dlclose(dl);
}

INSTANTIATE_TEST_SUITE_P(AllModules, ModuleEntry,
                         ::testing::Values(ModuleCase{"qornorva", "pcn_QORNORVA", "qornorva", 3},
                                           ModuleCase{"qorktl", "pcn_QORKTL", "qorktl  ", 3},
                                           ModuleCase{"qortarnv", "pcn_QORTARNV", "qortarnv", 3},
                                           ModuleCase{"qoroskbr", "pcn_QOROSKBR", "qoroskbr", 1}),
                         [](const auto& info) { return std::string(info.param.library); });

TEST(ModuleLoader, LoadsOnceAndRejectsBadNames) {
  qor::host::Session& s = qortest::session();
  std::string err;
  auto* a = s.loadModule("QORKTL  ", &err);
  ASSERT_NE(a, nullptr) << err;
  // Case and trailing blanks do not make a different module, so both spellings must return the
  // same pointer.
  EXPECT_EQ(a, s.loadModule("qorktl", &err));
  // A name that carries a path is refused even though the module it points to has just been loaded
  // by its plain name.
  EXPECT_EQ(s.loadModule("../qorktl", &err), nullptr);
  EXPECT_EQ(s.loadModule("nosuchmodule", &err), nullptr);
  EXPECT_FALSE(err.empty());
}

}  // namespace
