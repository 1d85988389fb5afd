# Cross build for 64-bit Windows with MinGW-w64 (the POSIX thread model, which std::thread
# needs), fully static, tests run under Wine.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DOPENSSL_ROOT_DIR=$HOME/.cache/tarnwick-mingw/openssl-<version>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TW_MINGW_TRIPLE}-windres)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# try_compile projects see only the cache; hand them the OpenSSL location too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OPENSSL_ROOT_DIR TW_MINGW_INCLUDE)

# Boost is header-only for everything used here, but /usr/include must never be on the cross
# compiler's path: glibc's headers break the build and the host's OpenSSL headers would shadow
# the MinGW ones. A directory holding nothing but a link to the Boost tree gives exactly Boost.
if(NOT TW_MINGW_INCLUDE)
  set(TW_MINGW_INCLUDE ${CMAKE_BINARY_DIR}/mingw-include)
endif()
if(NOT EXISTS ${TW_MINGW_INCLUDE}/boost)
  file(MAKE_DIRECTORY ${TW_MINGW_INCLUDE})
  file(CREATE_LINK /usr/include/boost ${TW_MINGW_INCLUDE}/boost SYMBOLIC)
endif()

# Windows 10 APIs; windows.h without the rarely used parts and without min/max macros that
# break std::min and std::numeric_limits<T>::max.
set(CMAKE_CXX_FLAGS_INIT
    "-D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -isystem ${TW_MINGW_INCLUDE}")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX")

# Fully static: a MinGW runtime DLL missing on the target makes the program end with status
# 53 before main, without a word.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lmswsock -lcrypt32 -lgdi32 -ladvapi32 -lntdll")
set(CMAKE_C_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES}")

set(CMAKE_FIND_ROOT_PATH /usr/${TW_MINGW_TRIPLE} /usr/lib/gcc/${TW_MINGW_TRIPLE})
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Test discovery runs the test programs under Wine; at ctest time the test prefix is up, at
# build time it is not.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

set(TW_BENCH OFF CACHE BOOL "" FORCE)
set(TW_FUZZ OFF CACHE BOOL "" FORCE)
