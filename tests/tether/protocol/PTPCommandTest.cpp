/*
 * Checks the byte layout of PTP command containers and the fallback to hex text for response codes
 * without a name.
 */
#include "tether/protocol/PTPCommand.hpp"

#include <gtest/gtest.h>

TEST(PTPCommand, ContainerIsLittleEndianWithTransactionZero) {
  // The length counts the whole container: 12 header bytes plus 4 for one parameter give 0x10.
  EXPECT_EQ(kvt::ptpCommand(0x1008, {7}),
            (std::vector<uint8_t>{0x10, 0, 0, 0, 1, 0, 0x08, 0x10, 0, 0, 0, 0, 7, 0, 0, 0}));
  EXPECT_EQ(kvt::ptpCommand(0x9201, {}).size(), 12u);
  EXPECT_EQ(kvt::ptpCommand(0x1014, {0xDEADBEEF})[12], 0xEF);
}

TEST(PTPCommand, ResponseNames) {
  EXPECT_EQ(kvt::ptpResponseName(0x2019), "DeviceBusy");
  EXPECT_EQ(kvt::ptpResponseName(0x2002), "GeneralError");
  EXPECT_EQ(kvt::ptpResponseName(0x2003), "0x2003");
}
