# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the posix-thread
# compilers: the win32 ones lack std::thread and std::mutex), against the ICU
# that scripts/icu-mingw builds, linked statically so that vellodar.exe needs
# no DLL beyond the system's. Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Where scripts/icu-mingw and scripts/wine-prefix keep what they make.
if(DEFINED ENV{XDG_CACHE_HOME})
  set(cache $ENV{XDG_CACHE_HOME}/vellodar)
else()
  set(cache $ENV{HOME}/.cache/vellodar)
endif()
if(NOT VELLODAR_ICU_MINGW)
  if(DEFINED ENV{VELLODAR_ICU_MINGW})
    set(VELLODAR_ICU_MINGW $ENV{VELLODAR_ICU_MINGW})
  else()
    set(VELLODAR_ICU_MINGW ${cache}/icu-72.1-mingw64)
  endif()
endif()
set(VELLODAR_ICU_MINGW ${VELLODAR_ICU_MINGW} CACHE PATH "ICU cross-built for Windows by scripts/icu-mingw")
set(ICU_ROOT ${VELLODAR_ICU_MINGW})
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VELLODAR_ICU_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CXX_FLAGS_INIT -DU_STATIC_IMPLEMENTATION)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
if(NOT VELLODAR_WINEPREFIX)
  if(DEFINED ENV{VELLODAR_WINEPREFIX})
    set(VELLODAR_WINEPREFIX $ENV{VELLODAR_WINEPREFIX})
  else()
    set(VELLODAR_WINEPREFIX ${cache}/wine-prefix)
  endif()
endif()
set(VELLODAR_WINEPREFIX ${VELLODAR_WINEPREFIX} CACHE PATH "The Wine prefix scripts/wine-prefix makes")
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${VELLODAR_WINEPREFIX} WINEDEBUG=-all wine)
# Test discovery runs the test programs under Wine, whose first start in a
# session takes seconds: at test time rather than as a build step.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
