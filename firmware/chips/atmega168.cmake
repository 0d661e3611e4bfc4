# The ATmega168 (168A, 168P, 168PA) as the firmware, the emulated chip, the tests and the
# packages know it. The boot section is the top of the flash.
set(CHIP_MCU atmega168)
set(CHIP_TITLE "ATmega168 (168A, 168P, 168PA)")
set(CHIP_FLASH_SIZE 16384)
set(CHIP_PAGE_SIZE 128)
set(CHIP_BOOT_SIZE 2048)
# Low: external crystal, 16 MHz. High: brown-out at 2.7 V. Extended: BOOTSZ 00 (a boot
# section of 1024 words), BOOTRST (reset into it).
set(CHIP_FUSE_LOW 0xFF)
set(CHIP_FUSE_HIGH 0xDD)
set(CHIP_FUSE_EXTENDED 0xF8)
# No SPM into the boot section: a fault in an application cannot overwrite the bootloader.
set(CHIP_LOCK 0xEF)
