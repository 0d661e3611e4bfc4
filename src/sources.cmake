# The tool's code without main() and the port layer. The flasher's library is built from
# it, and the fuzz build compiles the same files with its own instrumentation.
set(flashline_core_sources
  ${CMAKE_CURRENT_LIST_DIR}/image/hex_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver/driver.cpp
)
# The quoting of outside text, which the port layer's explanations use too.
set(flashline_text_sources
  ${CMAKE_CURRENT_LIST_DIR}/text/quote.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text/output.cpp
)
# The port's name, which the tool's code and every port layer share: the real one and the
# stand-ins of the tests and the fuzz targets alike.
set(flashline_port_name_sources
  ${CMAKE_CURRENT_LIST_DIR}/serial/port.cpp
)
