// The parsed statement as the service reads it: option flags by byte and bit
// from byte 40, slots of 24 bytes from the block at byte 80, and a list slot
// whose option was not given reads as an empty list.
#include <cstdint>
#include <cstring>

#include "estimate/osk_estimate.h"
#include "qor/parsed_statement.h"

namespace {

TEST(StatementNode, FlagsAreBitsFromByteFortyAndAnAbsentListIsEmpty) {
  alignas(8) uint8_t bytes[sizeof(ParsedStatement)] = {};
  OptionSlot slots[5] = {};
  ParsedStatement* node = reinterpret_cast<ParsedStatement*>(bytes);
  bytes[40] = 0x80;  // flag 0
  bytes[41] = 0x40;  // flag 9
  OptionSlot* block = slots;
  std::memcpy(bytes + 80, &block, sizeof block);
  node->slotCount = 5;
  for (int f = 0; f < 16; f++) EXPECT_EQ(qorStatementBit(node, f), f == 0 || f == 9) << f;
  // Slot 3 given as a list of two, slot 4 not given (its pointer is never followed).
  const double values[2] = {1, 3};
  slots[3].present = QOR_LIST_NUMBERS;  // a list's present byte is its element kind
  slots[3].isList = 1;
  slots[3].list.count = 2;
  slots[3].items = const_cast<double*>(values);
  slots[4].items = reinterpret_cast<void*>(uintptr_t{0x10});
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(qorStatementSlot(node, 3)) - reinterpret_cast<const uint8_t*>(slots), 72);
  EXPECT_EQ(zlmestListCount(node, 3), 2);
  EXPECT_EQ(zlmestListNumber(node, 3, 1), 3.0);
  EXPECT_EQ(zlmestListCount(node, 4), 0);
}

}  // namespace
