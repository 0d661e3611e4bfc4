# cmake -DNAME=N -DBIN=FILE -DLIMIT=BYTES -P check_size.cmake: prints the size of a
# bootloader's program and fails when it is larger than its section.
file(SIZE ${BIN} size)
math(EXPR room "${LIMIT} - ${size}")
if(size GREATER LIMIT)
  message(FATAL_ERROR "${NAME}: ${size} bytes, more than the ${LIMIT} of the boot section")
endif()
message(STATUS "${NAME}: ${size} of ${LIMIT} bytes, ${room} to spare")
