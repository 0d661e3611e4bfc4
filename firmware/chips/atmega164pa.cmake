# The ATmega164PA: the flash, pages and boot section of the ATmega168, its BOOTSZ and
# BOOTRST in the high fuse instead of the extended one.
set(CHIP_MCU atmega164pa)
set(CHIP_TITLE "ATmega164PA")
set(CHIP_FLASH_SIZE 16384)
set(CHIP_PAGE_SIZE 128)
set(CHIP_BOOT_SIZE 2048)
# Low: external crystal, 16 MHz. High: JTAG off, BOOTSZ 00 (a boot section of 1024
# words), BOOTRST (reset into it). Extended: brown-out at 2.7 V.
set(CHIP_FUSE_LOW 0xFF)
set(CHIP_FUSE_HIGH 0xD8)
set(CHIP_FUSE_EXTENDED 0xFD)
# No SPM into the boot section: a fault in an application cannot overwrite the bootloader.
set(CHIP_LOCK 0xEF)
