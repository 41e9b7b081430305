# Cross-compiles for x86-64 Windows with Debian's mingw-w64 (posix thread model, static runtime).
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The Windows dependencies that Debian does not ship (scripts/windows/deps) live in
# ${ORVANE_WINDEPS}/prefix; ORVANE_WINDEPS comes from -D, the environment, or the default cache.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW}-windres)
set(CMAKE_AR ${ORVANE_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVANE_MINGW}-ranlib CACHE FILEPATH "")

if(NOT ORVANE_WINDEPS)
  if(DEFINED ENV{ORVANE_WINDEPS} AND NOT "$ENV{ORVANE_WINDEPS}" STREQUAL "")
    set(ORVANE_WINDEPS "$ENV{ORVANE_WINDEPS}")
  else()
    set(ORVANE_WINDEPS /var/cache/orvane-windeps)
  endif()
endif()
set(ORVANE_WINDEPS_PREFIX ${ORVANE_WINDEPS}/prefix)
# try_compile projects read this file again: hand the cache folder on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_WINDEPS)

# Appended, never set: a prefix given with -D stays in the list.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW} ${ORVANE_WINDEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No libwinpthread-1.dll or libstdc++ DLL next to the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Windows programs (tests, gtest discovery) run under Wine.
get_filename_component(ORVANE_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_WINE_RUN})
