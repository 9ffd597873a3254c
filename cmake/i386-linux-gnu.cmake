# 32-bit x86 build on an amd64 Debian host with i386 multiarch; the test
# binaries run on the host directly, so this is not a cross build.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Keep the amd64 libraries out of every find_* call.
list(APPEND CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu
  /lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake
  /usr/lib/x86_64-linux-gnu/pkgconfig)

# A kernel without 32-bit execution still runs the test binaries through
# qemu-user.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  execute_process(COMMAND /lib/ld-linux.so.2 --version
    RESULT_VARIABLE _i386_runs OUTPUT_QUIET ERROR_QUIET)
  if(NOT _i386_runs EQUAL 0)
    find_program(MORVELA_QEMU_I386 qemu-i386 PATHS /usr/bin)
    if(MORVELA_QEMU_I386)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVELA_QEMU_I386})
    endif()
  endif()
endif()
