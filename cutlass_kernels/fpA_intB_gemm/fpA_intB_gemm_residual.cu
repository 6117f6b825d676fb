// The exported fused residual GEMM and the runner's residual member; the launch instances they
// reach are instantiated by the residual launcher units.
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_template.h"

namespace kalzen {

template <typename WeightType>
void gemm_fp16_int_bias_act_residual(const cutlass::half_t* A, const WeightType* B,
                                     const cutlass::half_t* weight_scales, const cutlass::half_t* bias,
                                     const cutlass::half_t* residual, cutlass::half_t* C, const std::string& activation,
                                     const std::string& binary_op, const std::string& unary_op, int m, int n, int k,
                                     char* workspace, size_t workspace_bytes, cudaStream_t stream) {
  CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType> runner;
  runner.gemm_bias_act_residual(A, B, weight_scales, bias, residual, C, m, n, k, activation, binary_op, unary_op,
                                workspace, workspace_bytes, stream);
}

#define KZ_INSTANTIATE_RESIDUAL_ENTRY(unused, WeightType)                                                          \
  template void CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType>::gemm_bias_act_residual(                     \
      const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*,                   \
      const cutlass::half_t*, cutlass::half_t*, int, int, int, const std::string&, const std::string&,             \
      const std::string&, char*, size_t, cudaStream_t);                                                            \
  template void gemm_fp16_int_bias_act_residual<WeightType>(                                                       \
      const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*,                   \
      const cutlass::half_t*, cutlass::half_t*, const std::string&, const std::string&, const std::string&, int, \
      int, int, char*, size_t, cudaStream_t);

KZ_FPA_INTB_GEMM_FOR_EACH_WEIGHT(KZ_INSTANTIATE_RESIDUAL_ENTRY, )

}  // namespace kalzen
