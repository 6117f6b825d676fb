// The runner, its dispatch chain and the exported GEMM entries; the launchers they reach are
// instantiated by the launcher units.
#include <array>
#include <utility>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h"

namespace kalzen {

ActivationType get_activation(const std::string& activation_name) {
  static const std::array<std::pair<const char*, ActivationType>, 4> kActivations{{
      {"gelu", ActivationType::Gelu},
      {"relu", ActivationType::Relu},
      {"silu", ActivationType::Silu},
      {"identity", ActivationType::Identity},
  }};
  for (const auto& [name, type] : kActivations) {
    if (activation_name == name) {
      return type;
    }
  }
  return ActivationType::InvalidType;
}

void gemm_fp16_int(const cutlass::half_t* A, const unsigned char* B, const cutlass::half_t* weight_scales,
                   cutlass::half_t* C, int m, int n, int k, char* workspace, size_t workspace_bytes,
                   cudaStream_t stream) {
  CutlassFpAIntBGemmRunner<cutlass::half_t, unsigned char> runner;
  runner.gemm(A, B, weight_scales, C, m, n, k, workspace, workspace_bytes, stream);
}

template <typename WeightType>
void gemm_fp16_int_bias_act(const cutlass::half_t* A, const WeightType* B, const cutlass::half_t* weight_scales,
                            const cutlass::half_t* bias, cutlass::half_t* C, std::optional<std::string> activation,
                            int m, int n, int k, int bias_stride, char* workspace, size_t workspace_bytes,
                            cudaStream_t stream) {
  CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType> runner;
  if (activation.has_value()) {
    runner.gemm_bias_act(A, B, weight_scales, bias, C, m, n, k, bias_stride, get_activation(*activation), workspace,
                         workspace_bytes, stream);
  } else if (bias == nullptr) {
    runner.gemm(A, B, weight_scales, C, m, n, k, workspace, workspace_bytes, stream);
  } else {
    runner.gemm_bias_act(A, B, weight_scales, bias, C, m, n, k, bias_stride, ActivationType::Identity, workspace,
                         workspace_bytes, stream);
  }
}

#define KZ_INSTANTIATE_RUNNER_MEMBERS(unused, WeightType, EpilogueTag)                                             \
  template void CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType>::run_gemm<EpilogueTag>(                      \
      const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*, \
      int, int, int, int, char*, size_t, cudaStream_t);                                                            \
  template void CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType>::dispatch_to_arch<EpilogueTag>(              \
      const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*, \
      int, int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*);

#define KZ_INSTANTIATE_RUNNER(unused, WeightType)                                                                  \
  template class CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType>;                                            \
  KZ_FPA_INTB_GEMM_FOR_EACH_EPILOGUE(KZ_INSTANTIATE_RUNNER_MEMBERS, unused, WeightType)                            \
  template void gemm_fp16_int_bias_act<WeightType>(                                                                \
      const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*, \
      std::optional<std::string>, int, int, int, int, char*, size_t, cudaStream_t);

KZ_FPA_INTB_GEMM_FOR_EACH_WEIGHT(KZ_INSTANTIATE_RUNNER, )

}  // namespace kalzen
