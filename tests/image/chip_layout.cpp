// The flasher keeps its own fixed layout of the device's flash; the firmware takes its
// chip's from the chip's file. Compiled once for every chip file (CHIP_* definitions), a
// chip that does not fit the flasher's layout fails the build here.
#include "image/hex_image.hpp"
#include "protocol/protocol.hpp"

static_assert(CHIP_FLASH_SIZE == flashline::FLASH_IMAGE_SIZE);
static_assert(CHIP_BOOT_START == flashline::APPLICATION_LIMIT);
static_assert(CHIP_PAGE_SIZE == flashline::PAGE_SIZE);
static_assert(CHIP_PAGE_SIZE % flashline::RECORD_DATA_SIZE == 0);
