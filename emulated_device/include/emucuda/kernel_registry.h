// Host implementations of GPU kernels for the emulated device.
//
// A kernel is known by its host stub address, the value of `(const void*)kernel` in code
// compiled by nvcc, which is what the launch receives. A launch of a registered kernel calls
// its host implementation once per thread block, synchronously, blockIdx.x fastest, then y,
// then z. Register at namespace scope in the unit that sees the kernel:
//
//   static void scale_host(const emucuda::BlockContext& ctx, float* data, float factor);
//   static const emucuda::KernelRegistrar scale_reg(scale_kernel, &scale_host);
//
// Registration order against nvcc's own device-code registration does not matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <driver_types.h>
#include <vector_types.h>

namespace emucuda {

struct BlockContext {
  dim3 grid_dim;
  dim3 block_dim;
  uint3 block_idx;
  // The launch's dynamic shared memory, zeroed before every block; null when the launch
  // asked for none. Aligned to 128 bytes.
  void* dynamic_smem;
  size_t dynamic_smem_bytes;
  cudaStream_t stream;
  // The kernel's arguments as the launch received them: args[i] points at parameter i.
  void** args;
};

// A host implementation that reads its arguments from `ctx.args` itself.
using HostKernel = void (*)(const BlockContext& ctx);

namespace detail {

using ErasedImpl = void (*)();
using Invoker = void (*)(ErasedImpl impl, const BlockContext& ctx);

template <typename... KernelArgs>
struct TypedInvoker {
  template <typename... ImplArgs>
  static void invoke(ErasedImpl impl, const BlockContext& ctx) {
    call<ImplArgs...>(reinterpret_cast<void (*)(const BlockContext&, ImplArgs...)>(impl), ctx,
                      std::index_sequence_for<KernelArgs...>{});
  }

 private:
  template <typename... ImplArgs, size_t... I>
  static void call(void (*impl)(const BlockContext&, ImplArgs...), const BlockContext& ctx,
                   std::index_sequence<I...>) {
    impl(ctx, *static_cast<std::remove_cv_t<KernelArgs>*>(ctx.args[I])...);
  }
};

}  // namespace detail

// `registers_per_thread` (0..255, 0 = not limiting) enters the occupancy calculation, the
// launch's register check and cudaFuncGetAttributes. A kernel registered twice keeps its
// first implementation; the second registration is reported on stderr.
void register_host_kernel(const void* kernel, detail::Invoker invoker, detail::ErasedImpl impl,
                          int32_t registers_per_thread);

class KernelRegistrar {
 public:
  KernelRegistrar(const void* kernel, HostKernel impl, int32_t registers_per_thread = 0);

  // The implementation takes the kernel's parameters after the context, by value or by
  // const reference.
  template <typename... KernelArgs, typename... ImplArgs>
  KernelRegistrar(void (*kernel)(KernelArgs...), void (*impl)(const BlockContext&, ImplArgs...),
                  int32_t registers_per_thread = 0) {
    static_assert(sizeof...(KernelArgs) == sizeof...(ImplArgs),
                  "the host implementation takes the kernel's parameters after the context");
    static_assert(std::is_invocable_v<void (*)(const BlockContext&, ImplArgs...), const BlockContext&,
                                      std::remove_cv_t<KernelArgs>&...>,
                  "the host implementation's parameters must bind to the kernel's");
    register_host_kernel(reinterpret_cast<const void*>(kernel),
                         &detail::TypedInvoker<KernelArgs...>::template invoke<ImplArgs...>,
                         reinterpret_cast<detail::ErasedImpl>(impl), registers_per_thread);
  }
};

}  // namespace emucuda
