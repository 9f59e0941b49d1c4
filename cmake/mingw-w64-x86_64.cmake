# Cross toolchain for the real kernel build: 64-bit Windows with mingw-w64's compilers, headers
# and import libraries. Only the compilers and the search roots live here; the kernel's compile
# and link rules belong to the target project (target/CMakeLists.txt), so this file also serves
# an ordinary user-mode cross build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(Z4817_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${Z4817_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${Z4817_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${Z4817_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${Z4817_MINGW_TRIPLET}-objdump CACHE FILEPATH "objdump of the cross toolchain")
set(CMAKE_NM ${Z4817_MINGW_TRIPLET}-nm CACHE FILEPATH "nm of the cross toolchain")

# Headers and libraries come from the cross root only; programs (cmake's own helpers) from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${Z4817_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
