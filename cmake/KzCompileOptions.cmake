# Warnings on and clean; source files named relative to the project root in messages, also
# where ccache (CCACHE_BASEDIR) hands the compiler paths relative to the build directory.
set(KZ_HOST_WARNINGS -Wall -Wextra)
string(REPLACE ";" "," KZ_HOST_WARNINGS_CSV "${KZ_HOST_WARNINGS}")
file(RELATIVE_PATH KZ_SOURCE_FROM_BUILD "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "([^/])$" "\\1/" KZ_SOURCE_FROM_BUILD "${KZ_SOURCE_FROM_BUILD}")

add_compile_options(
  "$<$<COMPILE_LANGUAGE:CXX>:${KZ_HOST_WARNINGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:CXX>:-fmacro-prefix-map=${KZ_SOURCE_FROM_BUILD}=>"
  "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=${KZ_HOST_WARNINGS_CSV}>"
  "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-fmacro-prefix-map=${KZ_SOURCE_FROM_BUILD}=>"
  "$<$<COMPILE_LANGUAGE:CUDA>:--expt-relaxed-constexpr>")

if(KZ_FLAVOUR STREQUAL "EMULATED")
  # The emulated device reads the PTX as text straight out of the fat binary.
  add_compile_options("$<$<COMPILE_LANGUAGE:CUDA>:--no-compress>")
endif()

set(KZ_SANITIZE "" CACHE STRING "Sanitizers for host code, e.g. address,undefined")
if(KZ_SANITIZE)
  # GCC's flow analysis under the sanitizers reports libstdc++'s own code as maybe-uninitialized.
  set(KZ_SANITIZER_FLAGS -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  string(REPLACE "," ";" sanitizers "${KZ_SANITIZE}")
  foreach(sanitizer IN LISTS sanitizers)
    list(APPEND KZ_SANITIZER_FLAGS -fsanitize=${sanitizer})
  endforeach()
  # nvcc splits -Xcompiler values at commas: one flag per -Xcompiler.
  list(TRANSFORM KZ_SANITIZER_FLAGS PREPEND "-Xcompiler=" OUTPUT_VARIABLE KZ_SANITIZER_CUDA_FLAGS)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${KZ_SANITIZER_FLAGS}>"
                      "$<$<COMPILE_LANGUAGE:CUDA>:${KZ_SANITIZER_CUDA_FLAGS}>")
  add_link_options("-fsanitize=${KZ_SANITIZE}")
endif()
