// Memory pools, the option store, macro variables and utility files.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/session_impl.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/utility_file.h"
#include "qor_test.h"

namespace {

TEST(Pools, ZeroFilledRequestsAreZero) {
  qortest::runInStep([] {
    MemPool* pool = qorGcb()->sessionPool;
    // Dirty some memory first so a reused block would show.
    for (int i = 0; i < 8; i++) {
      // The size is the one requested again below, so the pool has a chance to hand out these same
      // dirty blocks.
      char* d = static_cast<char*>(vmalcp_handler(pool, 4096, 0x3004));
      std::memset(d, 0x5A, 4096);
      vmfree_handler(pool, d, -1, 4);
    }
    // The four flag values differ in other bits but share the bit 0x2, which the 0x3004 of the
    // dirtying requests lacks.
    for (int32_t flags : {0x3006, 0x2006, 0x3002, 0x2002}) {
      unsigned char* z = static_cast<unsigned char*>(vmalcp_handler(pool, 4096, flags));
      ASSERT_NE(z, nullptr);
      for (int i = 0; i < 4096; i++) ASSERT_EQ(z[i], 0) << "flags " << flags;
    }
    MemPool* sub = nullptr;
    ASSERT_EQ(wmrpc(&sub, 0, 1024, 0x5006, nullptr), 0);
    // This request lacks the bit 0x2, but its pool was created with that bit (0x5006), and the
    // block must be zero all the same.
    unsigned char* z = static_cast<unsigned char*>(vmalcp_handler(sub, 100, 0x3004));
    for (int i = 0; i < 100; i++) ASSERT_EQ(z[i], 0);
  });
}

TEST(Pools, FailedStepPoolRequestEndsTheStepWith1016) {
  qortest::clearLog();
  bool after = false;
  int64_t rc = qortest::runInStep([&] {
    // The session pool does not return null for a request it cannot meet: control leaves the step
    // at this call, so the next line must not run and runInStep returns 1016.
    vmalcp_handler(qorGcb()->sessionPool, (int64_t)1 << 60, 0x3004);
    after = true;
  });
  EXPECT_EQ(rc, 1016);
  EXPECT_FALSE(after);
  EXPECT_NE(qortest::findMessage(1, 16), nullptr);
}

TEST(Pools, PrivatePoolsReturnNull) {
  qortest::runInStep([] {
    MemPool* p = xmpoolc(0, 1024, 2);
    ASSERT_NE(p, nullptr);
    // A pool from xmpoolc leaves the failure to its caller: null comes back, the step goes on,
    // xmemdef reports a shortage, and the pool still serves the small request that follows.
    EXPECT_EQ(vmalcp_handler(p, (int64_t)1 << 60, 0x3004), nullptr);
    EXPECT_GT(xmemdef(), 0);
    void* b = vmalcp_handler(p, 64, 0x3004);
    EXPECT_NE(b, nullptr);
    xmpoold(p);
  });
}

TEST(Pools, KernelPoolsFreeEverythingOnDestroy) {
  // Run under the leak checker: destroy must release every block still held.
  qortest::runInStep([] {
    uint32_t options[3] = {1, 0, 0};
    HKPool* p = hkPoolCreate(Exported_HKHandle, options, 0, "Main Thread pool");
    ASSERT_NE(p, nullptr);
    std::vector<void*> blocks;
    // Sizes run from 1000 to 1099 bytes and every second block asks for zero filling, so both
    // kinds are outstanding at destroy.
    for (int i = 0; i < 100; i++) blocks.push_back(p->ops->allocate(p, 1000 + i, i % 2 ? (uint32_t)HK_ALLOC_ZERO : 0u));
    unsigned char* z = static_cast<unsigned char*>(p->ops->allocate(p, 333, HK_ALLOC_ZERO));
    for (int i = 0; i < 333; i++) ASSERT_EQ(z[i], 0);
    // One block is freed by hand, which destroy must not free again; the other 99 and the zeroed
    // one are left to it. Freeing null is allowed.
    p->ops->free(p, blocks[3]);
    p->ops->free(p, nullptr);
    p->ops->destroy(p);
  });
}

TEST(Pools, ARefusedKernelPoolRequestIsReportedWithItsSize) {
  qortest::clearLog();
  bool after = false;
  // Declared outside the step because the step is cut short before it could destroy the pool; the
  // test does that afterwards.
  HKPool* p = nullptr;
  const int64_t rc = qortest::runInStep([&] {
    uint32_t options[3] = {1, 0, 0};
    p = hkPoolCreate(Exported_HKHandle, options, 0, "work");
    ASSERT_NE(p, nullptr);
    // A kernel pool only returns null. It is qorOutOfMemory that ends the step with 1016 and logs
    // the message, using the size of the refused request.
    if (!p->ops->allocate(p, (int64_t)1 << 50, 0)) qorOutOfMemory();
    after = true;
  });
  if (p) p->ops->destroy(p);
  EXPECT_EQ(rc, 1016);
  EXPECT_FALSE(after);
  const qor::host::LogEntry* e = qortest::findMessage(1, 16);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->args.size(), 2u);
  // The message gives the size in units of 1024 bytes: 2^50 / 1024 = 2^40 = 1099511627776.
  EXPECT_EQ(e->args[0], std::to_string((1LL << 50) / 1024));
  // The next step starts with no failure on record.
  qortest::runInStep([] { EXPECT_EQ(xmemdef(), 0); });
}

TEST(Options, SetInOneStepSeenInTheNext) {
  static const HKChar name[] = U"hknr.test.counter";
  qortest::runInStep([] {
    int64_t v = 100;
    // Name lengths count characters without the terminator (17 here), while the value size is in
    // bytes.
    EXPECT_EQ(hkNameValueSet(Exported_HKHandle, name, 17, 1, HKNV_INT64, &v, 8, 0, 0), 0u);
  });
  qortest::runInStep([] {
    int64_t v = 0, size = 8;
    // Only the low byte of the answer is tested.
    EXPECT_NE(hkNameValueExists(Exported_HKHandle, name, 17) & 0xFF, 0);
    EXPECT_EQ(hkNameValueGet(Exported_HKHandle, name, 17, HKNV_INT64, &v, &size), 0u);
    EXPECT_EQ(v, 100);
    double d;
    // Asking for a stored integer as a double is refused, not converted, and the status differs
    // from the one for an absent name below.
    EXPECT_EQ(hkNameValueGet(Exported_HKHandle, name, 17, HKNV_DOUBLE, &d, &size), 0x803FC264u);
    static const HKChar absent[] = U"no.such.option";
    EXPECT_EQ(hkNameValueGet(Exported_HKHandle, absent, 14, HKNV_INT64, &v, &size), 0x803FC26Au);
  });
}

TEST(Options, OsenvComesFromTheEnvironment) {
  // The session reads the environment once, at its creation.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  qortest::runInStep([] {
    static const HKChar name[] = U"OSENV.PATH";
    HKChar buf[4096];
    // On entry the size is the buffer's capacity in bytes and on return the bytes used. A
    // character takes four bytes, hence the division by 4 below.
    int64_t size = sizeof buf;
    ASSERT_EQ(hkNameValueGet(Exported_HKHandle, name, 10, HKNV_STRING, buf, &size), 0u);
    std::string got;
    for (int64_t i = 0; i < size / 4; i++) got += (char)buf[i];
    EXPECT_EQ(got, std::getenv("PATH"));
    int64_t cpus = 0, sz = 8;
    static const HKChar cpuName[] = U"host.cpucount";
    EXPECT_EQ(hkNameValueGet(Exported_HKHandle, cpuName, 13, HKNV_INT64, &cpus, &sz), 0u);
    EXPECT_GE(cpus, 1);
  });
}

TEST(Options, MacroVariablesPersistAcrossSteps) {
  qortest::runInStep([] {
    void* anchor = xalanch(nullptr);
    EXPECT_EQ(xjsympn(anchor, "SYSRANDOM", 9, 70, 0, 12345.0), 0);
    double d = 0;
    // A variable that was never set gives a negative result; here only the return value counts.
    EXPECT_LT(xjsymgn(anchor, "_testthread", 11, &d, 'N', 0), 0);
  });
  qortest::runInStep([] {
    void* anchor = xalanch(nullptr);
    double d = 0;
    // The variable was set as "SYSRANDOM", so this also shows that names are found whatever their
    // case.
    ASSERT_EQ(xjsymgn(anchor, "sysrandom", 9, &d, 'N', 0), 0);
    EXPECT_EQ(d, 12345.0);
    char* text = nullptr;
    int64_t len = 0;
    ASSERT_EQ(xjsymgc(anchor, "SYSRANDOM", 9, &text, &len, 'N', nullptr), 0);
    // A variable set as a number can be read as text, and a whole number comes back without
    // decimals or padding. The text belongs to the caller until it is handed to xjsymfr.
    EXPECT_EQ(std::string(text, (size_t)len), "12345");
    xjsymfr(text);
  });
}

// Builds the open request for a member of WORK. The member name must have at most eight
// characters, because it is copied at its own length over eight blanks. The name length counts one
// more than the characters: 7 for "UTDATA".
UtilityOpenRequest request(const char* member) {
  UtilityOpenRequest r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.library, "WORK    ", 8);
  std::memset(r.member, ' ', 8);
  std::memcpy(r.member, member, std::strlen(member));
  r.nameLength = (int16_t)(std::strlen(member) + 1);
  std::memcpy(r.kind, "UTILITY ", 8);
  r.flags = 0x04000008;
  return r;
}

TEST(UtilityFiles, WritePointReadResetOverwrite) {
  qortest::runInStep([] {
    void* f = nullptr;
    UtilityOpenRequest r = request("UTDATA");
    QorStatus st = xcopen(&f, &r);
    // The mask drops bits 22 to 30 of the status and keeps the sign bit, so a failure status
    // cannot pass as the expected value.
    ASSERT_EQ(st & 0x803FFFFFu, 0x1F822u);
    std::vector<double> rows(1000);
    // Record i starts at byte 8 * i and holds i * 0.5, so the value read tells which record was
    // reached.
    for (size_t i = 0; i < rows.size(); i++) rows[i] = (double)i * 0.5;
    ASSERT_EQ(xcwrite(f, rows.data(), 8000), 0);
    double pos = -1;
    ASSERT_EQ(xcnoted(f, &pos), 0);
    // Positions are byte offsets held in a double, and a write leaves the position just behind its
    // last byte.
    EXPECT_EQ(pos, 8000.0);
    // Random access: overwrite record 10 and read records 9..11 back.
    double ten = -10.0;
    ASSERT_EQ(xcpntd(f, 80.0), 0);
    ASSERT_EQ(xcwrite(f, &ten, 8), 0);
    double three[3];
    // Byte 72 is record 9, so the 24 bytes read are 4.5, the new -10.0 and 5.5.
    ASSERT_EQ(xcpntd(f, 72.0), 0);
    ASSERT_EQ(xcread(f, three, 24), 0);
    EXPECT_EQ(three[0], 4.5);
    EXPECT_EQ(three[1], -10.0);
    EXPECT_EQ(three[2], 5.5);
    // Pointing where the stream already is, before a read and before a
    // write, reads and writes the records that follow.
    double one = 0;
    // The last read ended at 72 + 24 = 96, so this does not move the stream. Each step up to byte
    // 112 likewise points to where the one before it stopped: read record 12, write 13, read 14.
    ASSERT_EQ(xcpntd(f, 96.0), 0);
    ASSERT_EQ(xcread(f, &one, 8), 0);
    EXPECT_EQ(one, 6.0);
    ASSERT_EQ(xcpntd(f, 104.0), 0);
    ASSERT_EQ(xcwrite(f, &ten, 8), 0);
    ASSERT_EQ(xcpntd(f, 112.0), 0);
    ASSERT_EQ(xcread(f, &one, 8), 0);
    EXPECT_EQ(one, 7.0);
    ASSERT_EQ(xcpntd(f, 104.0), 0);
    ASSERT_EQ(xcread(f, &one, 8), 0);
    EXPECT_EQ(one, -10.0);
    // Reading past what was written fails.
    ASSERT_EQ(xcpntd(f, 7992.0), 0);
    // Only the eight bytes from 7992 to 8000 exist. A request for 16 fails as a whole rather than
    // returning a short count.
    EXPECT_LT(xcread(f, three, 16), 0);
    // -2 resets: position 0 and nothing left to read.
    ASSERT_EQ(xcpntd(f, -2.0), 0);
    EXPECT_LT(xcread(f, three, 8), 0);
    // After the reset the write lands at position 0, and the member consists of this one record.
    ASSERT_EQ(xcwrite(f, &ten, 8), 0);
    ASSERT_EQ(xcpntd(f, 0.0), 0);
    ASSERT_EQ(xcread(f, three, 8), 0);
    EXPECT_EQ(three[0], -10.0);
    // -2 is a command, not an offset; another negative position is an error.
    EXPECT_LT(xcpntd(f, -1.0), 0);
    EXPECT_EQ(xcclose(f, 1), 0);
  });
}

// A member small enough for memory and one that grows past the in-memory
// limit (set to 64 MiB here) and moves to its file mid-way must read back
// alike: early records rewritten before the move, a gap written past the end
// as zeros, reads past the end refused, a reset emptying it.
TEST(UtilityFiles, MemberMovedToItsFileKeepsContentAndBehaviour) {
  int64_t member = 0, step = 0;
  // The last two arguments receive the limits in force before the call, which are put back at the
  // end of the test.
  qor::host::setHeldUtilityLimits(int64_t(64) << 20, int64_t(128) << 20, &member, &step);
  qortest::runInStep([] {
    // The first size stays below the 64 MiB limit. The second exceeds it by itself, so the member
    // has to move while that one block is being written.
    for (const int64_t grow : {int64_t(1) << 20, (int64_t(64) << 20) + 8}) {
      void* f = nullptr;
      UtilityOpenRequest r = request("UTRAW");
      ASSERT_EQ(xcopen(&f, &r) & 0x803FFFFFu, 0x1F822u);
      std::vector<double> rows(1000);
      for (size_t i = 0; i < rows.size(); i++) rows[i] = (double)i + 0.25;
      ASSERT_EQ(xcwrite(f, rows.data(), 8000), 0);
      const double ten = -10.0;
      ASSERT_EQ(xcpntd(f, 80.0), 0);
      ASSERT_EQ(xcwrite(f, &ten, 8), 0);
      // A gap of two records behind the end, then a block of `grow` bytes.
      ASSERT_EQ(xcpntd(f, 8016.0), 0);
      ASSERT_EQ(xcwrite(f, &ten, 8), 0);
      std::vector<unsigned char> block((size_t)grow, 0x11);
      ASSERT_EQ(xcwrite(f, block.data(), grow), 0);
      double pos = -1;
      ASSERT_EQ(xcnoted(f, &pos), 0);
      // With the 1 MiB block this is 8024 + 1048576 = 1056600.
      EXPECT_EQ(pos, 8024.0 + (double)grow) << grow;
      double four[4];
      ASSERT_EQ(xcpntd(f, 72.0), 0);
      ASSERT_EQ(xcread(f, four, 24), 0);
      EXPECT_EQ(four[0], 9.25);
      EXPECT_EQ(four[1], -10.0);
      EXPECT_EQ(four[2], 11.25);
      ASSERT_EQ(xcpntd(f, 7992.0), 0);
      // The 32 bytes span the old end: record 999, the two records of the gap, and the value
      // written at 8016.
      ASSERT_EQ(xcread(f, four, 32), 0);
      EXPECT_EQ(four[0], 999.25);
      EXPECT_EQ(four[1], 0.0);
      EXPECT_EQ(four[2], 0.0);
      EXPECT_EQ(four[3], -10.0);
      unsigned char last[2];
      // Two bytes before the end. Reading both is allowed and leaves the position at the end,
      // where one more byte must be refused.
      ASSERT_EQ(xcpntd(f, 8022.0 + (double)grow), 0);
      ASSERT_EQ(xcread(f, last, 2), 0);
      EXPECT_EQ(last[1], 0x11);
      EXPECT_LT(xcread(f, last, 1), 0) << grow;
      // Rewritten and read again after the move.
      ASSERT_EQ(xcpntd(f, 0.0), 0);
      ASSERT_EQ(xcwrite(f, &ten, 8), 0);
      // The write left the position at 8, so the read goes on with record 1, which still holds
      // 1.25.
      ASSERT_EQ(xcread(f, four, 8), 0);
      EXPECT_EQ(four[0], 1.25);
      ASSERT_EQ(xcpntd(f, 0.0), 0);
      ASSERT_EQ(xcread(f, four, 8), 0);
      EXPECT_EQ(four[0], -10.0);
      ASSERT_EQ(xcpntd(f, -2.0), 0);
      EXPECT_LT(xcread(f, four, 8), 0);
      // Two records are written after the reset, so the member ends at byte 16 and nothing of its
      // former content may be readable behind them.
      ASSERT_EQ(xcwrite(f, rows.data(), 16), 0);
      ASSERT_EQ(xcpntd(f, 8.0), 0);
      ASSERT_EQ(xcread(f, four, 8), 0);
      EXPECT_EQ(four[0], 1.25);
      EXPECT_LT(xcread(f, four, 8), 0);
      EXPECT_EQ(xcclose(f, 1), 0);
    }
  });
  // The limits are not tied to the step or the file, so without this later tests would run with
  // the small ones.
  qor::host::setHeldUtilityLimits(member, step, nullptr, nullptr);
}

// A member written in blocks grows from a small block through one that is a
// mapping of its own to larger mappings: every block reads back as written.
TEST(UtilityFiles, MemberGrownInBlocksKeepsEveryBlock) {
  qortest::runInStep([] {
    void* f = nullptr;
    UtilityOpenRequest r = request("UTGROW");
    ASSERT_EQ(xcopen(&f, &r) & 0x803FFFFFu, 0x1F822u);
    const int64_t kBlock = int64_t(64) << 10, kBlocks = 56;  // 3.5 MiB
    std::vector<unsigned char> block((size_t)kBlock);
    for (int64_t b = 0; b < kBlocks; b++) {
      // Each block is filled with its own number, 1 to 56, and marked with 0xEE at an offset equal
      // to its index. A block that was lost, swapped or shifted while the member grew then reads
      // back differently.
      std::memset(block.data(), (int)(b + 1), block.size());
      block[(size_t)b] = 0xEE;
      ASSERT_EQ(xcwrite(f, block.data(), kBlock), 0) << b;
    }
    for (int64_t b = 0; b < kBlocks; b++) {
      unsigned char first = 0, marked = 0, last = 0;
      ASSERT_EQ(xcpntd(f, (double)(b * kBlock)), 0);
      ASSERT_EQ(xcread(f, &first, 1), 0);
      ASSERT_EQ(xcpntd(f, (double)(b * kBlock + b)), 0);
      ASSERT_EQ(xcread(f, &marked, 1), 0);
      // The last byte of a block is at offset 65535, far beyond the markers, which reach offset
      // 55, so it still holds the fill value.
      ASSERT_EQ(xcpntd(f, (double)((b + 1) * kBlock - 1)), 0);
      ASSERT_EQ(xcread(f, &last, 1), 0);
      // In block 0 the marker sits on the first byte and replaces the fill value 1.
      EXPECT_EQ(first, b == 0 ? 0xEE : (unsigned char)(b + 1)) << b;
      EXPECT_EQ(marked, 0xEE) << b;
      EXPECT_EQ(last, (unsigned char)(b + 1)) << b;
    }
    unsigned char past = 0;
    // The loop's last read took the member's final byte, so the position is already at the end.
    EXPECT_LT(xcread(f, &past, 1), 0);
    EXPECT_EQ(xcclose(f, 1), 0);
  });
}

TEST(UtilityFiles, MembersAreGoneWhenTheStepEnds) {
  // Held outside both steps so that the second one can present a handle from the first.
  void* kept = nullptr;
  qortest::runInStep([&] {
    UtilityOpenRequest r = request("UTOBS");
    ASSERT_EQ(xcopen(&kept, &r) & 0x803FFFFFu, 0x1F822u);
    double x = 1;
    ASSERT_EQ(xcwrite(kept, &x, 8), 0);
    EXPECT_EQ(xcclose(kept, 0), 0);  // kept for the step
    // Closing with 0 leaves the handle usable within the step, and the stream has to be pointed
    // back to 0 to read what was written.
    ASSERT_EQ(xcpntd(kept, 0.0), 0);
    ASSERT_EQ(xcread(kept, &x, 8), 0);
  });
  // The handle of a finished step is no longer a member.
  qortest::runInStep([&] {
    double x;
    // The handle value is unchanged but its step is over, so the read must report an error instead
    // of using what the handle once referred to.
    EXPECT_LT(xcread(kept, &x, 8), 0);
  });
}

}  // namespace
