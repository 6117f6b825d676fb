// Registers the host implementation of GEMM kernels named by the catalogue's X-macros.
//
// CUTLASS declares its kernel entries static: every unit has its own cutlass::Kernel2<K> with
// its own host stub, and the emulated device knows a kernel by that stub's address. So the
// registrations have internal linkage too, and each one registers the stub of the unit that
// expands it.
#pragma once

#include "cutlass/arch/arch.h"
#include "cutlass/device_kernel.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"
#include "emucuda/kernel_registry.h"

#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_instances.h"
#include "emulated_kernels/fpA_intB_gemm_host.h"

namespace kalzen {
namespace emulated {

namespace {

/// Registers `fpA_intB_gemm_host<GemmKernel>` for this unit's kernel entry when the program starts.
template <typename GemmKernel>
struct FpAIntBGemmRegistration {
  static const emucuda::KernelRegistrar registrar;
};

template <typename GemmKernel>
const emucuda::KernelRegistrar FpAIntBGemmRegistration<GemmKernel>::registrar(cutlass::Kernel2<GemmKernel>,
                                                                              &fpA_intB_gemm_host<GemmKernel>);

}  // namespace

template <typename WeightType, typename arch, typename EpilogueTag, int TBm, int Stages>
using FpAIntBGemmKernel =
    typename cutlass::gemm::kernel::DefaultGemmFpAIntB<WeightType, arch, EpilogueTag, cutlass::gemm::GemmShape<TBm, 128, 64>,
                                                       cutlass::gemm::GemmShape<TBm, 32, 64>, Stages>::GemmKernel;

}  // namespace emulated
}  // namespace kalzen

/// X-macro entry: registers one kernel of the catalogue.
#define KZ_REGISTER_FPA_INTB_GEMM_HOST(WeightType, arch, EpilogueTag, TBm, Stages) \
  template struct kalzen::emulated::FpAIntBGemmRegistration<                       \
      kalzen::emulated::FpAIntBGemmKernel<WeightType, arch, EpilogueTag, TBm, Stages>>;
