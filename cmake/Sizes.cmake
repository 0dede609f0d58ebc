# After every build, print the stripped size of each program of the box.
get_property(_programs GLOBAL PROPERTY BOX_PROGRAMS)
if(_programs)
  if(CMAKE_STRIP)
    set(_strip ${CMAKE_STRIP})
  else()
    set(_strip strip)
  endif()
  set(_files "")
  foreach(p ${_programs})
    list(APPEND _files $<TARGET_FILE:${p}>)
  endforeach()
  add_custom_target(program_sizes ALL
    COMMAND ${CMAKE_COMMAND} -DSTRIP=${_strip} -DOUT=${CMAKE_BINARY_DIR}/stripped
            "-DFILES=${_files}" -P ${CMAKE_SOURCE_DIR}/cmake/PrintSizes.cmake
    DEPENDS ${_programs}
    COMMENT "Stripped sizes of the box's programs"
    VERBATIM)
endif()
