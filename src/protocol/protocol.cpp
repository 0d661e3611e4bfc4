// Placeholder until the device exchanges land.
#include "protocol/protocol.hpp"

#include <cstdio>

namespace flashline {

std::array<char, ANSWER_LINE_MAX + 1> line_buffer{};

flash_mode enter_flash_mode(serial_port&) {
    std::printf("Read failed. Exit\n");
    return flash_mode::read_failure;
}

int transfer_image(serial_port&) {
    return 1;
}

} // namespace flashline
