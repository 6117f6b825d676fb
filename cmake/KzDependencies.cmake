# Dependencies: the CUDA toolkit, PyTorch and CUTLASS as the Python environment provides them.
find_package(CUDAToolkit REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)

function(kz_python_query out code)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "${code}"
                  OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Python query failed: ${code}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

kz_python_query(KZ_TORCH_DIR "import os, torch; print(os.path.dirname(torch.__file__))")
kz_python_query(KZ_TORCH_CXX11_ABI "import torch; print(int(torch._C._GLIBCXX_USE_CXX11_ABI))")
kz_python_query(KZ_CUTLASS_INCLUDE
  "import os, cutlass_library; print(os.path.join(os.path.dirname(cutlass_library.__file__), 'source', 'include'))")
set(KZ_TORCH_LIB_DIR "${KZ_TORCH_DIR}/lib")

function(kz_imported_torch_library name file)
  add_library(${name} SHARED IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${KZ_TORCH_LIB_DIR}/${file}")
endfunction()
kz_imported_torch_library(kz_c10 libc10.so)
kz_imported_torch_library(kz_torch_cpu libtorch_cpu.so)
kz_imported_torch_library(kz_c10_cuda libc10_cuda.so)
kz_imported_torch_library(kz_torch_gomp libgomp.so.1)
kz_imported_torch_library(kz_torch_cuda libtorch_cuda.so)

# PyTorch's native headers and libraries; the CUDA parts only in the CUDA flavour.
add_library(kz_torch INTERFACE)
target_include_directories(kz_torch SYSTEM INTERFACE
  "${KZ_TORCH_DIR}/include" "${KZ_TORCH_DIR}/include/torch/csrc/api/include")
target_compile_definitions(kz_torch INTERFACE _GLIBCXX_USE_CXX11_ABI=${KZ_TORCH_CXX11_ABI})
target_link_libraries(kz_torch INTERFACE kz_torch_cpu kz_c10)
if(KZ_FLAVOUR STREQUAL "CUDA")
  target_link_libraries(kz_torch INTERFACE kz_torch_cuda kz_c10_cuda)
endif()

add_library(kz_cutlass INTERFACE)
# CUTLASS includes cuda/std from the toolkit's CCCL, also in units g++ compiles.
target_include_directories(kz_cutlass SYSTEM INTERFACE "${KZ_CUTLASS_INCLUDE}" "${CUDAToolkit_INCLUDE_DIRS}/cccl")

# The CUDA runtime the library calls: the real one, or the emulated device.
add_library(kz_cudart INTERFACE)
target_include_directories(kz_cudart SYSTEM INTERFACE ${CUDAToolkit_INCLUDE_DIRS})
if(KZ_FLAVOUR STREQUAL "EMULATED")
  target_link_libraries(kz_cudart INTERFACE emucuda)
else()
  target_link_libraries(kz_cudart INTERFACE CUDA::cudart)
endif()

if(KZ_BUILD_TESTS AND KZ_FLAVOUR STREQUAL "EMULATED")
  find_package(GTest REQUIRED)
endif()

# Tests that run CUTLASS's fp16 fragment code on the host (converters, epilogue functors): that
# code reads the fragments' storage through other types, so g++ must not assume strict
# aliasing there, and its array-bounds analysis misreads the same accesses.
add_library(kz_cutlass_host INTERFACE)
target_include_directories(kz_cutlass_host INTERFACE ${PROJECT_SOURCE_DIR}
                           ${PROJECT_SOURCE_DIR}/cutlass_extensions/include)
target_link_libraries(kz_cutlass_host INTERFACE kz_cutlass kz_cudart)
target_compile_options(kz_cutlass_host INTERFACE
  "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-fno-strict-aliasing,-Wno-array-bounds>"
  "$<$<COMPILE_LANGUAGE:CXX>:-fno-strict-aliasing;-Wno-array-bounds>")
if(KZ_SANITIZE)
  # CUTLASS's Array<half_t, N> element reference reads a whole storage word from its 16-bit
  # argument through a misaligned reference: a stack over-read inside CUTLASS that the stack,
  # object-size and alignment checks report. Heap and global accesses stay checked.
  target_compile_options(kz_cutlass_host INTERFACE
    "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-fno-sanitize=object-size;-Xcompiler=-fno-sanitize=alignment;-Xcompiler=--param=asan-stack=0>"
    "$<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=object-size,alignment;--param=asan-stack=0>")
endif()
