# After every build, report what the box's programs and the platform library
# ask of the box (the controller has 64 MB of RAM and a small flash, and a
# root file system with its own C and C++ libraries): stripped sizes, NEEDED
# libraries, highest symbol versions. Printed, and kept in box-report.txt in
# the build directory.
get_property(_programs GLOBAL PROPERTY BOX_PROGRAMS)
if(_programs)
  if(CMAKE_STRIP)
    set(_strip ${CMAKE_STRIP})
  else()
    set(_strip strip)
  endif()
  if(CMAKE_READELF)
    set(_readelf ${CMAKE_READELF})
  else()
    set(_readelf readelf)
  endif()
  set(_files "")
  foreach(p ${_programs})
    list(APPEND _files $<TARGET_FILE:${p}>)
  endforeach()
  set(_depends ${_programs})
  if(TARGET boxplatform)
    list(APPEND _files $<TARGET_FILE:boxplatform>)
    list(APPEND _depends boxplatform)
  else()
    foreach(lib ${BOX_PLATFORM_LIBS})
      if(IS_ABSOLUTE "${lib}" AND EXISTS "${lib}")
        list(APPEND _files ${lib})
      endif()
    endforeach()
  endif()
  add_custom_target(program_sizes ALL
    COMMAND ${CMAKE_COMMAND} -DSTRIP=${_strip} -DREADELF=${_readelf} -DOUT=${CMAKE_BINARY_DIR}/stripped
            -DREPORT=${CMAKE_BINARY_DIR}/box-report.txt "-DFILES=${_files}"
            -P ${CMAKE_SOURCE_DIR}/cmake/PrintSizes.cmake
    DEPENDS ${_depends}
    COMMENT "What the box's programs ask of the box (box-report.txt)"
    VERBATIM)
endif()
