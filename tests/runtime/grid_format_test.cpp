// Grid settings from options and the remote link, and host-format conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nls/nls_service.h"
#include "qor/gcb.h"
#include "qor/runtime/grid_format.h"
#include "qor/runtime/named_options.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

// The pool is made on the first call and shared afterwards, so the module's handle must already be
// set up at that moment.
HKPool* testPool() {
  static HKPool* p = [] {
    uint32_t options = 0;
    return hkPoolCreate(Exported_HKHandle, &options, 0, "grid test pool");
  }();
  return p;
}

TEST(GridInfo, NumberParsing) {
  // A blank ends the number, so 80 x gives 80, while any other stray character makes the whole
  // result 0. A hexadecimal prefix is accepted in either case: 0x1f is 16 + 15 = 31.
  struct Case {
    const char32_t* text;
    uint32_t expected;
  } cases[] = {{U"0x1f", 31}, {U"0X1F", 31}, {U"8080", 8080}, {U"80G", 0}, {U"-5", 0}, {U"80 x", 80}, {U"", 0}};
  qortest::session();
  for (const auto& c : cases) {
    std::u32string t(c.text);
    EXPECT_EQ(zgridNumber(t.data(), (int64_t)t.size()), c.expected);
  }
}

TEST(GridInfo, FromOptions) {
  qortest::runInStep([] {
    GridInfo g;
    // The filler makes sure that zero fields in the result were cleared by the call and were not
    // zero beforehand.
    std::memset(&g, 0x5A, sizeof g);
    EXPECT_EQ(zgridinf(qorGcb()->task, testPool(), &g), 0u);
    EXPECT_EQ(g.size, 192);
    EXPECT_EQ(g.master, nullptr);
    EXPECT_EQ(g.threadCount, 0u);  // this host reports no grid
    GridInfo zero{};
    zero.size = 192;
    // Comparing the whole block with a zeroed one, apart from its size, also covers fields that
    // have no check of their own.
    EXPECT_EQ(std::memcmp(&g, &zero, sizeof g), 0);

    hknrtset(U"OSENV.GRIDHOST", 0, U"node1", 0);
    hknrtset(U"OSENV.GRIDPORT", 0, U"0x1f", 0);
    hknrtset(U"OSENV.GRIDRSHCOMMAND", 0, U"rsh -n", 0);
    hknrtset(U"OSENV.GRIDPROCESSES", 0, U"4", 0);
    hknrtset(U"OSENV.GRIDTHREADS", 0, U"2", 0);
    EXPECT_EQ(zgridinf(qorGcb()->task, testPool(), &g), 0u);
    EXPECT_EQ(std::u32string(g.master, (size_t)g.masterLength), U"node1");
    EXPECT_EQ(g.port, 31u);
    EXPECT_EQ(std::u32string(g.rshCommand, (size_t)g.rshLength), U"rsh -n");
    // An option that was not set leaves a null pointer, even though the other options now have
    // values.
    EXPECT_EQ(g.installLocation, nullptr);
    EXPECT_EQ(g.hostCount, 4u);
    EXPECT_EQ(g.threadCount, 2u);
  });
}

TEST(GridInfo, RemoteLinkWithAnAbsentMacroVariable) {
  qortest::clearLog();
  qortest::runInStep([] {
    // Lengths count bytes: the second text has 5 bytes but 4 characters, since the accented letter
    // takes two in UTF-8.
    GridRemoteLink link{"alpha", 5, "b\xC3\xA9ta", 5, "QOR_NO_SUCH_MACRO", 17, nullptr, 0, {3, 1, 8}};
    GridInfo g{};
    // The missing macro variable gives status 407, yet the other texts and the numbers must still
    // be filled in.
    EXPECT_EQ(zgridFromLink(&link, testPool(), &g), 407u);
    EXPECT_EQ(std::u32string(g.linkText1, (size_t)g.linkText1Length), U"alpha");
    EXPECT_EQ(std::u32string(g.linkText2, (size_t)g.linkText2Length), U"b\u00e9ta");
    EXPECT_EQ(g.hostCount, 3u);
    EXPECT_EQ(g.threadCount, 8u);
    void* anchor = xalanch(qorGcb()->task);
    // The variable has to exist before the second call, which reads its value.
    xjsympc(anchor, "QOR_GRID_MACRO", 14, "v1", 2, 0, 0);
    GridRemoteLink ok{nullptr, 0, nullptr, 0, "QOR_GRID_MACRO", 14, nullptr, 0, {0, 0, 0}};
    GridInfo h{};
    EXPECT_EQ(zgridFromLink(&ok, testPool(), &h), 0u);
    EXPECT_EQ(std::u32string(h.macro1, (size_t)h.macro1Length), U"v1");
  });
  // The log was cleared at the start, so a message found here comes from this test.
  EXPECT_NE(qortest::findMessage(261, 407), nullptr);
}

// A format routine that writes the text of its double ("%g"), or upper-cases its
// host-character input; writes nothing for 0 with the second parameter 9.
int32_t fakeFormat(HostFormatObject* f) {
  std::string s;
  if (f->inputSize == 8 && f->inputKind != QOR_FMT_KIND_HKCHAR) {
    double v;
    std::memcpy(&v, f->input, 8);
    // Returning with no output length set is how this routine says that it wrote nothing, which
    // the caller reports as 3.
    if (v == 0 && f->second == 9) return 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    s = buf;
    for (size_t i = 0; i < s.size(); ++i) f->output[i] = (HKChar)s[i];
    f->outputLength = (int64_t)s.size();
    return 0;
  }
  const HKChar* in = static_cast<const HKChar*>(f->input);
  // Only a to z are shifted, so an accented letter passes through unchanged and shows up again in
  // the converted output.
  for (int64_t i = 0; i < f->inputSize; ++i) f->output[i] = (in[i] >= 'a' && in[i] <= 'z') ? in[i] - 32 : in[i];
  f->outputLength = f->inputSize;
  return 0;
}

TEST(HostFormat, RightAlignedNumbersAndConvertedCharacters) {
  qortest::session();
  HostFormatObject num{}, chr{};
  num.outputKind = QOR_FMT_KIND_HKCHAR;
  num.routine = fakeFormat;
  chr.inputKind = chr.outputKind = QOR_FMT_KIND_HKCHAR;
  chr.routine = fakeFormat;
  HostFormatObject* formats[2] = {&num, &chr};
  // Column 0 is numeric and column 1 is character. A first parameter of 0 means that the column
  // width is used, which is why the character format gets 6 and the numeric one 12.
  const int32_t kind[2] = {1, 2}, width[2] = {8, 6}, p1[2] = {12, 0}, p2[2] = {0, 0};
  HostFormatDescriptor d{HK_ENC_UTF8, 2, 64, kind, width, p1, p2, qor::host::nlsService()};
  char out[64];
  HKChar work[64], work2[64];
  double value = 1.5;
  HostFormatBuffer b{};
  b.output = out;
  b.value = &value;
  b.work = work;
  b.work2 = work2;
  b.workCapacity = b.work2Capacity = 64;
  b.formats = formats;
  b.descriptor = &d;
  // The descriptor has two columns, so -1 and 2 are the nearest indexes outside the range, and
  // both are refused with 2.
  EXPECT_EQ(HKFormatToVRU(&b, -1), 2);
  EXPECT_EQ(HKFormatToVRU(&b, 2), 2);
  ASSERT_EQ(HKFormatToVRU(&b, 0), 0);
  // The text is right-aligned in the column width of 8, five blanks and 1.5, and not in the 12
  // passed to the format.
  EXPECT_EQ(std::string(out, (size_t)b.outputLength), "     1.5");
  EXPECT_EQ(num.width, 12);  // the width parameter of a format producing host characters
  b.charValue = "caf\xC3\xA9";
  b.charLength = 5;
  ASSERT_EQ(HKFormatToVRU(&b, 1), 0);
  // The value goes from UTF-8 to host characters, through the routine and back, so the length is
  // again 5 bytes for 4 characters.
  EXPECT_EQ(std::string(out, (size_t)b.outputLength), "CAF\xC3\xA9");
  EXPECT_EQ(chr.width, 6);
  value = 0;
  const int32_t p2nothing[2] = {9, 0};
  d.param2 = p2nothing;
  EXPECT_EQ(HKFormatToVRU(&b, 0), 3);
  EXPECT_EQ(b.outputLength, 0);
  b.descriptor = nullptr;
  EXPECT_EQ(HKFormatToVRU(&b, 0), 1);
  // The buffer keeps the transcoders between calls, so its owner has to destroy them. Either
  // pointer may still be null.
  for (HKTranscoder* t : {b.toSession, b.fromSession})
    if (t) t->ops->destroy(t);
}

}  // namespace
