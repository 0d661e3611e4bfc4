// What flashline prints as it asks for the bootloader, as the transfer starts and as it
// completes; the progress characters stand between the last two.
#pragma once

#include <string>

namespace testing_support {

inline const std::string ENTERING_FLASH_MODE = "Entering flash mode ... ";
inline const std::string TRANSFER_START = "\nStarting Transfer - do not interrupt!\n";
inline const std::string TRANSFER_DONE = "\nTransfer complete\n";

} // namespace testing_support
