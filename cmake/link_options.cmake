# Link options chosen by what the linker in use accepts, so that one build
# serves GNU ld, gold, lld (Zig's among them) and Apple's linker alike: each
# option is tried once at configure time (the answer is cached) and silently
# left out where the linker refuses it.
include(CheckLinkerFlag)

# `sorvel_link_options(target option...)`: each option the linker takes, as a
# PRIVATE link option of `target`.
function(sorvel_link_options target)
  foreach(option IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "SORVEL_LINKER_TAKES_${option}" var)
    check_linker_flag(CXX "${option}" ${var})
    if(${var})
      target_link_options(${target} PRIVATE "${option}")
    endif()
  endforeach()
endfunction()

# `sorvel_exports(target gnu_map apple_list)`: only the symbols the file
# names leave `target`. GNU-compatible linkers take a version script, Apple's
# an exported symbols list; a build whose linker takes neither fails rather
# than ship a library that leaks its C++ runtime.
function(sorvel_exports target gnu_map apple_list)
  if(APPLE)
    set(option "LINKER:-exported_symbols_list,${apple_list}")
    set(file ${apple_list})
  else()
    set(option "LINKER:--version-script=${gnu_map}")
    set(file ${gnu_map})
  endif()
  string(MAKE_C_IDENTIFIER "SORVEL_LINKER_TAKES_${option}" var)
  check_linker_flag(CXX "${option}" ${var})
  if(NOT ${var})
    message(FATAL_ERROR "The linker takes no list of exported symbols (${option})")
  endif()
  target_link_options(${target} PRIVATE "${option}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
endfunction()
