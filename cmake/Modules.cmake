# One static library per module under src/. A module's portable sources
# (*.cpp except *_linux.cpp) form pellix_<module>, which is compiled without
# any GTK, GLib or WebKit include path, so a portable file that includes one
# fails to build. Platform sources (*_linux.cpp, and shell/gtk/) form
# pellix_<module>_linux, which may use them.
set(PELLIX_SRC ${CMAKE_SOURCE_DIR}/src)

function(pellix_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;PLATFORM_LIBS" ${ARGN})
  file(GLOB portable CONFIGURE_DEPENDS ${PELLIX_SRC}/${name}/*.cpp)
  list(FILTER portable EXCLUDE REGEX "_linux\\.cpp$")
  file(GLOB platform CONFIGURE_DEPENDS ${PELLIX_SRC}/${name}/*_linux.cpp ${PELLIX_SRC}/${name}/gtk/*.cpp)
  if(portable)
    add_library(pellix_${name} STATIC ${portable})
    # Every module ends up in the GUI part, a shared module (src/CMakeLists.txt).
    set_target_properties(pellix_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  else()
    add_library(pellix_${name} INTERFACE)
  endif()
  get_target_property(kind pellix_${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(pellix_${name} INTERFACE ${PELLIX_SRC} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(pellix_${name} INTERFACE ${M_DEPS} ${M_LIBS})
  else()
    pellix_warnings(pellix_${name})
    target_include_directories(pellix_${name} PUBLIC ${PELLIX_SRC} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(pellix_${name} PUBLIC ${M_DEPS} ${M_LIBS})
  endif()
  if(platform)
    add_library(pellix_${name}_linux STATIC ${platform})
    set_target_properties(pellix_${name}_linux PROPERTIES POSITION_INDEPENDENT_CODE ON)
    pellix_warnings(pellix_${name}_linux)
    target_link_libraries(pellix_${name}_linux PUBLIC pellix_${name} ${M_PLATFORM_LIBS})
    set_property(GLOBAL APPEND PROPERTY PELLIX_PLATFORM_LIBS pellix_${name}_linux)
  endif()
  set_property(GLOBAL APPEND PROPERTY PELLIX_MODULES ${name})
endfunction()
