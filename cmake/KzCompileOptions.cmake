# Warnings on and clean; source files named relative to the project root in messages.
set(KZ_HOST_WARNINGS -Wall -Wextra)
string(REPLACE ";" "," KZ_HOST_WARNINGS_CSV "${KZ_HOST_WARNINGS}")

add_compile_options(
  "$<$<COMPILE_LANGUAGE:CXX>:${KZ_HOST_WARNINGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=${KZ_HOST_WARNINGS_CSV}>"
  "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:CUDA>:--expt-relaxed-constexpr>")

set(KZ_SANITIZE "" CACHE STRING "Sanitizers for host code, e.g. address,undefined")
if(KZ_SANITIZE)
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:CXX>:-fsanitize=${KZ_SANITIZE};-fno-sanitize-recover=all;-fno-omit-frame-pointer>"
    "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-fsanitize=${KZ_SANITIZE},-fno-sanitize-recover=all,-fno-omit-frame-pointer>")
  add_link_options("-fsanitize=${KZ_SANITIZE}")
endif()
