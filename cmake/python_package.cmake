# The sorvel Python package in the build tree: python/sorvel's files linked
# into ${SORVEL_PYTHON_STAGE}/sorvel beside what the build makes for it, so
# that tests, the demo and the benchmarks import the package exactly as a
# wheel lays it out. Under scikit-build-core the same files go into the wheel.
set(SORVEL_PYTHON_STAGE ${PROJECT_BINARY_DIR}/python)
set(_pkg ${SORVEL_PYTHON_STAGE}/sorvel)
file(MAKE_DIRECTORY ${_pkg})
file(GLOB _sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/sorvel/*.py
     ${PROJECT_SOURCE_DIR}/python/sorvel/py.typed)
foreach(_src ${_sources})
  get_filename_component(_name ${_src} NAME)
  # Links, not copies: an edit shows without a rebuild.
  file(CREATE_LINK ${_src} ${_pkg}/${_name} SYMBOLIC)
endforeach()

# What the package knows of its build, each written only here: the version
# (from project()), the library's file name (from the target) and the
# nesting limit (from the one header that holds it).
set(_nesting_header ${PROJECT_SOURCE_DIR}/src/text/nesting.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_nesting_header})
file(STRINGS ${_nesting_header} _max_depth REGEX "MAX_DEPTH = [0-9]+;")
string(REGEX MATCH "[0-9]+" _max_depth "${_max_depth}")
math(EXPR _max_nesting "${_max_depth} - 1")
file(GENERATE OUTPUT ${_pkg}/_build.py CONTENT
"\"\"\"Written by the build: the version, the shared library's file name and
the most arrays and objects an event may hold open at once.\"\"\"

VERSION = \"${PROJECT_VERSION}\"
LIBRARY_NAME = \"$<TARGET_FILE_NAME:sorvel_oss>\"
MAX_NESTING = ${_max_nesting}
")
# The library itself sits beside the package in the build tree too, so the
# package finds it there as it would in a wheel.
add_custom_command(TARGET sorvel_oss POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:sorvel_oss> ${_pkg}/$<TARGET_FILE_NAME:sorvel_oss>)

if(SKBUILD)
  install(TARGETS sorvel_oss LIBRARY DESTINATION sorvel)
  install(FILES ${_pkg}/_build.py DESTINATION sorvel)
endif()
