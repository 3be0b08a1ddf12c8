# The library: one static library per layer, so tests link only what they
# use, and the shared library a Python host loads. Included from the root
# CMakeLists.txt, whose options it reads.

set(SRC ${CMAKE_CURRENT_LIST_DIR})

# The layers, from the bottom: text (the rules of JSON text, depending on
# nothing), platform (the operating system), json, then identity, config and
# spool; the shared library on top.
file(GLOB TEXT_SOURCES CONFIGURE_DEPENDS ${SRC}/text/*.cpp)
add_library(sorvel_text STATIC ${TEXT_SOURCES})
target_include_directories(sorvel_text PUBLIC ${SRC})

if(APPLE)
  set(PLATFORM_OS_SOURCE ${SRC}/platform/platform_macos.cpp)
else()
  set(PLATFORM_OS_SOURCE ${SRC}/platform/platform_linux.cpp)
endif()
set(PLATFORM_SOURCES ${PLATFORM_OS_SOURCE} ${SRC}/platform/common.cpp ${SRC}/platform/files.cpp)
add_library(sorvel_platform STATIC ${PLATFORM_SOURCES})
target_include_directories(sorvel_platform PUBLIC ${SRC})

file(GLOB JSON_SOURCES CONFIGURE_DEPENDS ${SRC}/json/*.cpp)
add_library(sorvel_json STATIC ${JSON_SOURCES})
target_link_libraries(sorvel_json PUBLIC sorvel_text)

file(GLOB SPOOL_SOURCES CONFIGURE_DEPENDS ${SRC}/spool/*.cpp)
add_library(sorvel_spool STATIC ${SPOOL_SOURCES})
target_link_libraries(sorvel_spool PUBLIC sorvel_json sorvel_platform)

file(GLOB IDENTITY_SOURCES CONFIGURE_DEPENDS ${SRC}/identity/*.cpp)
add_library(sorvel_identity STATIC ${IDENTITY_SOURCES})
target_link_libraries(sorvel_identity PUBLIC sorvel_json sorvel_platform)

file(GLOB CONFIG_SOURCES CONFIGURE_DEPENDS ${SRC}/config/*.cpp)
add_library(sorvel_config STATIC ${CONFIG_SOURCES})
target_link_libraries(sorvel_config PUBLIC sorvel_identity)

# The shared library a Python host loads. Only the sorvel_ symbols leave it,
# and the C++ runtime is linked in and hidden so it cannot clash with the
# host's.
add_library(sorvel_oss SHARED ${SRC}/lib.cpp ${SRC}/result_slot.cpp ${SRC}/error.cpp)
target_include_directories(sorvel_oss PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
target_link_libraries(sorvel_oss PRIVATE sorvel_spool sorvel_config)
set_target_properties(sorvel_oss PROPERTIES PREFIX "lib" OUTPUT_NAME "sorvel_oss" SUFFIX "${SORVEL_LIBRARY_SUFFIX}")
# Zig's Mach-O linker exports the C++ runtime's weak operator new and delete
# whatever the export list says; the library's own, kept hidden, stand in.
if(SORVEL_HIDDEN_NEW_DELETE)
  target_sources(sorvel_oss PRIVATE ${SRC}/platform/new_delete.cpp)
  set_source_files_properties(${SRC}/platform/new_delete.cpp PROPERTIES
    COMPILE_OPTIONS "-fvisibility-global-new-delete=force-hidden")
endif()
# Only the sorvel_ symbols leave it; the other options are taken where the
# linker knows them (Apple's knows none; Zig's takes no --exclude-libs).
include(${PROJECT_SOURCE_DIR}/cmake/link_options.cmake)
sorvel_exports(sorvel_oss ${SRC}/exports.map ${SRC}/exports.apple)
if(NOT APPLE)
  sorvel_link_options(sorvel_oss "LINKER:--exclude-libs,ALL" "LINKER:-z,defs")
endif()
if(NOT SORVEL_SANITIZE)
  if(NOT APPLE)
    # Drops the parts of the static C++ runtime we never call, such as
    # std::random_device, whose arc4random would need glibc 2.36.
    sorvel_link_options(sorvel_oss -static-libstdc++ -static-libgcc "LINKER:--gc-sections")
  else()
    sorvel_link_options(sorvel_oss "LINKER:-dead_strip")
  endif()
endif()
# Where the library ended up, for the Makefile's demo: the suffix is written
# only in the cache variable above.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/sorvel_oss.path CONTENT "$<TARGET_FILE:sorvel_oss>\n")

if(NOT SKBUILD)
  include(GNUInstallDirs)
  install(TARGETS sorvel_oss LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/sorvel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # The prefix is only known at install time, so the pkg-config file is made then.
  install(CODE "
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(SORVEL_LIBRARY_SUFFIX \"${SORVEL_LIBRARY_SUFFIX}\")
    configure_file(\"${SRC}/sorvel.pc.in\"
                   \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/sorvel.pc\" @ONLY)
  ")
endif()
