# kestrix_add_module(<target> MODULE <import-name> PACKAGE <dir under python/> SOURCES ...)
#
# Builds one extension module and places it in the package layer, so that
# e.g. MODULE ast_scanner PACKAGE kestrix/scanner/core is importable as
# kestrix.scanner.core.ast_scanner once python/ is on the path.
function(kestrix_add_module target)
  cmake_parse_arguments(KM "" "MODULE;PACKAGE" "SOURCES" ${ARGN})
  pybind11_add_module(${target} MODULE ${KM_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${KM_MODULE}
    LIBRARY_OUTPUT_DIRECTORY ${KESTRIX_PYTHON_DIR}/${KM_PACKAGE}
    CXX_VISIBILITY_PRESET hidden)
  target_compile_definitions(${target} PRIVATE KESTRIX_MODULE_NAME=${KM_MODULE})
  target_link_libraries(${target} PRIVATE kestrix_common)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# kestrix_add_library(<target> SOURCES ...): the module's code as a static library,
# so that C++ tests can link it with an embedded interpreter.
function(kestrix_add_library target)
  cmake_parse_arguments(KL "" "" "SOURCES" ${ARGN})
  add_library(${target} STATIC ${KL_SOURCES})
  target_link_libraries(${target} PUBLIC kestrix_common)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()
