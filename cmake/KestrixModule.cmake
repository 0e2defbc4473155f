# How every target of the kit is compiled, and the helpers that declare the modules.
#
# Every unit of the kit includes pybind11; its headers are parsed once, into the
# precompiled header of kestrix_common, and every other target reuses it (all of
# them are compiled with the same options, which a precompiled header requires).
# Release builds optimise across units at link time (-flto=auto: the link runs
# its code generation in parallel); the static libraries then hold only the
# optimiser's intermediate code, which the linking module or test compiles.

option(KESTRIX_PRECOMPILED_HEADERS "Precompile pybind11's headers once for every target" ON)

set(KESTRIX_PRECOMPILED
  <pybind11/pybind11.h>
  <algorithm> <cstdint> <cstring> <memory> <string> <string_view> <unordered_map> <utility> <vector>)

# kestrix_target_defaults(<target>): warnings, hidden symbols and the shared
# precompiled header (made by kestrix_common, used by every other target).
function(kestrix_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  get_target_property(type ${target} TYPE)
  # Executables are compiled as position-independent executables, which a header
  # precompiled for the libraries does not fit; the few test units parse it.
  if(KESTRIX_PRECOMPILED_HEADERS AND NOT type STREQUAL "EXECUTABLE")
    if(target STREQUAL "kestrix_common")
      target_precompile_headers(${target} PRIVATE ${KESTRIX_PRECOMPILED})
    else()
      target_precompile_headers(${target} REUSE_FROM kestrix_common)
    endif()
  endif()
endfunction()

# kestrix_add_module(<target> MODULE <import-name> PACKAGE <package folder> SOURCES ...)
#
# Builds one extension module of the package folder PACKAGE (relative to python/,
# e.g. kestrix/scanner/core for kestrix.scanner.core.ast_scanner). The developer
# build places it there in python/; `install` (and so the wheel) puts it in the
# same folder under the installation's package root.
function(kestrix_add_module target)
  cmake_parse_arguments(KM "" "MODULE;PACKAGE" "SOURCES" ${ARGN})
  pybind11_add_module(${target} MODULE ${KM_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${KM_MODULE})
  if(KESTRIX_MODULES_IN_TREE)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${KESTRIX_PYTHON_DIR}/${KM_PACKAGE})
  endif()
  target_compile_definitions(${target} PRIVATE KESTRIX_MODULE_NAME=${KM_MODULE})
  target_link_libraries(${target} PRIVATE kestrix_common)
  kestrix_target_defaults(${target})
  install(TARGETS ${target} LIBRARY DESTINATION ${KM_PACKAGE})
endfunction()

# kestrix_add_library(<target> SOURCES ...): the module's code as a static library,
# so that C++ tests can link it with an embedded interpreter.
function(kestrix_add_library target)
  cmake_parse_arguments(KL "" "" "SOURCES" ${ARGN})
  add_library(${target} STATIC ${KL_SOURCES})
  target_link_libraries(${target} PUBLIC kestrix_common)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  kestrix_target_defaults(${target})
endfunction()
