// The simulated device's flash: its sizes, the bootloader's limit, and the memory itself.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

namespace flashline::sim {

inline constexpr std::size_t FLASH_SIZE = 16384;
inline constexpr std::size_t PAGE_SIZE = 128;
inline constexpr std::size_t RECORD_SIZE = 16;
inline constexpr std::size_t RECORDS_PER_PAGE = PAGE_SIZE / RECORD_SIZE;
inline constexpr std::size_t PAGE_COUNT = FLASH_SIZE / PAGE_SIZE;
// The bootloader lives from here up; it never lets a record overwrite it.
inline constexpr unsigned APPLICATION_LIMIT = 0x3800;

using flash_memory = std::array<std::uint8_t, FLASH_SIZE>;
using page_set = std::bitset<PAGE_COUNT>;

inline flash_memory erased_flash() {
    flash_memory flash;
    flash.fill(0xFF);
    return flash;
}

} // namespace flashline::sim
