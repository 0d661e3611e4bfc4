# flashline_gzipped(TARGET VAR SOURCE...): configures each SOURCE into the current build
# folder (@PROJECT_VERSION@ and the like replaced) and gzips it there at build time, as
# part of TARGET, which is built by default. -9n: the smallest, and no name or time stamp
# inside, so that a package built twice is the same. VAR gets the paths of the .gz files.
# Included by the man pages and by the packaging; the function is defined once.
include_guard(GLOBAL)
find_program(GZIP gzip REQUIRED)

function(flashline_gzipped target var)
  set(outputs)
  foreach(source IN LISTS ARGN)
    get_filename_component(name ${source} NAME)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name})
    configure_file(${source} ${file} @ONLY)
    add_custom_command(OUTPUT ${file}.gz
      COMMAND ${GZIP} -9nkf ${name}
      DEPENDS ${file}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      VERBATIM)
    list(APPEND outputs ${file}.gz)
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
  set(${var} ${outputs} PARENT_SCOPE)
endfunction()
