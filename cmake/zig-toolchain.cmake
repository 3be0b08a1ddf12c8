# Cross builds with Zig's C and C++ toolchain, which carries its own libc++
# and the headers and link stubs of each C library it targets, so that one
# Linux machine builds for old glibc, musl, aarch64 and macOS alike.
#
#   SORVEL_ZIG         the zig executable (tools/build-wheels finds the one
#                      pinned in tools/requirements-dev.txt)
#   SORVEL_ZIG_TARGET  a Zig target: x86_64-linux-gnu.2.17, aarch64-linux-musl,
#                      x86_64-macos.11.0, ...
#   SORVEL_ZIG_CACHE   where Zig keeps what it builds once per target (its
#                      libc++ above all); one folder can serve every target
#
# Each may come from the environment instead, as a wheel build passes it.
foreach(_var SORVEL_ZIG SORVEL_ZIG_TARGET SORVEL_ZIG_CACHE)
  if(NOT ${_var} AND DEFINED ENV{${_var}})
    set(${_var} "$ENV{${_var}}")
  endif()
endforeach()
if(NOT SORVEL_ZIG OR NOT SORVEL_ZIG_TARGET)
  message(FATAL_ERROR "zig-toolchain.cmake needs SORVEL_ZIG and SORVEL_ZIG_TARGET")
endif()
if(NOT SORVEL_ZIG_CACHE)
  set(SORVEL_ZIG_CACHE "${CMAKE_BINARY_DIR}/zig-cache")
endif()
# try_compile projects read this file again and need the same answers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SORVEL_ZIG SORVEL_ZIG_TARGET SORVEL_ZIG_CACHE)

string(REGEX MATCH "^([a-z0-9_]+)-([a-z]+)(-([a-z]+))?" _match "${SORVEL_ZIG_TARGET}")
set(_arch "${CMAKE_MATCH_1}")
set(_os "${CMAKE_MATCH_2}")
set(_abi "${CMAKE_MATCH_4}")
if(_os STREQUAL "linux")
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${_arch})
  # The library's name carries the platform's CPython 3.13 suffix.
  if(_abi STREQUAL "musl")
    set(SORVEL_LIBRARY_SUFFIX ".cpython-313-${_arch}-linux-musl.so" CACHE STRING "File name suffix of the shared library")
  else()
    set(SORVEL_LIBRARY_SUFFIX ".cpython-313-${_arch}-linux-gnu.so" CACHE STRING "File name suffix of the shared library")
  endif()
elseif(_os STREQUAL "macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  if(_arch STREQUAL "aarch64")
    set(CMAKE_SYSTEM_PROCESSOR arm64)
  else()
    set(CMAKE_SYSTEM_PROCESSOR ${_arch})
  endif()
  # The target names the processor and the oldest macOS; CMake must add
  # neither -arch nor -isysroot of its own.
  set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
  set(CMAKE_OSX_SYSROOT "/" CACHE PATH "")
  # Its linker does not apply the export list (src/library.cmake).
  set(SORVEL_HIDDEN_NEW_DELETE ON)
else()
  message(FATAL_ERROR "zig-toolchain.cmake: no system for target ${SORVEL_ZIG_TARGET}")
endif()

# Small scripts stand for the compiler and archiver, since CMake takes a
# program, not a program with arguments.
set(_bin "${CMAKE_BINARY_DIR}/zig-bin")
foreach(_tool cc c++ ar ranlib)
  if(_tool STREQUAL "cc" OR _tool STREQUAL "c++")
    set(_args "${_tool} -target ${SORVEL_ZIG_TARGET}")
  else()
    set(_args "${_tool}")
  endif()
  file(WRITE "${_bin}/${_tool}.tmp"
       "#!/bin/sh\nZIG_GLOBAL_CACHE_DIR='${SORVEL_ZIG_CACHE}' ZIG_LOCAL_CACHE_DIR='${SORVEL_ZIG_CACHE}' "
       "exec '${SORVEL_ZIG}' ${_args} \"$@\"\n")
  file(COPY_FILE "${_bin}/${_tool}.tmp" "${_bin}/zig-${_tool}" ONLY_IF_DIFFERENT)
  file(REMOVE "${_bin}/${_tool}.tmp")
  file(CHMOD "${_bin}/zig-${_tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER "${_bin}/zig-cc")
set(CMAKE_CXX_COMPILER "${_bin}/zig-c++")
set(CMAKE_AR "${_bin}/zig-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_bin}/zig-ranlib" CACHE FILEPATH "")

# Headers some Python versions include that Zig's C library headers lack.
if(_os STREQUAL "linux")
  set(CMAKE_C_FLAGS_INIT "-idirafter \"${CMAKE_CURRENT_LIST_DIR}/zig-include\"")
  set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
endif()

# Programs (Python, the tests' tools) are this machine's; nothing else is
# looked for in it.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
