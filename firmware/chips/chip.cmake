# The chips the firmware is built for, one file each beside this one; the first is the
# one the packages carry and the tests and fuzzers model.
set(FLASHLINE_CHIPS atmega168 atmega164pa)
set(FLASHLINE_CHIPS_DIR ${CMAKE_CURRENT_LIST_DIR})

# flashline_chip(NAME): the numbers of chips/NAME.cmake as CHIP_* variables, the boot
# section's start (CHIP_BOOT_START, the end of the application section) among them, and
# all of them as compile definitions in CHIP_DEFINITIONS.
macro(flashline_chip name)
  include(${FLASHLINE_CHIPS_DIR}/${name}.cmake)
  # In the form the messages and the documents write addresses: 0x3800, 0x3FFF.
  math(EXPR CHIP_BOOT_START "${CHIP_FLASH_SIZE} - ${CHIP_BOOT_SIZE}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR CHIP_BOOT_END "${CHIP_FLASH_SIZE} - 1" OUTPUT_FORMAT HEXADECIMAL)
  foreach(address CHIP_BOOT_START CHIP_BOOT_END)
    string(TOUPPER "${${address}}" ${address})
    string(REPLACE "0X" "0x" ${address} "${${address}}")
  endforeach()
  set(CHIP_DEFINITIONS CHIP_FLASH_SIZE=${CHIP_FLASH_SIZE} CHIP_PAGE_SIZE=${CHIP_PAGE_SIZE}
    CHIP_BOOT_START=${CHIP_BOOT_START} CHIP_BOOT_SIZE=${CHIP_BOOT_SIZE}
    CHIP_FUSE_LOW=${CHIP_FUSE_LOW} CHIP_FUSE_HIGH=${CHIP_FUSE_HIGH}
    CHIP_FUSE_EXTENDED=${CHIP_FUSE_EXTENDED} CHIP_LOCK=${CHIP_LOCK})
endmacro()
