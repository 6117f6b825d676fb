#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cutlass/numeric_types.h"
#include "cutlass_extensions/gemm_configs.h"

namespace kalzen {

/// Activation applied after the bias by `gemm_bias_act`.
enum class ActivationType : int32_t {
  Gelu = 0,
  Relu = 1,
  Silu = 2,
  // The fused gated activations have no mixed-precision kernels.
  GeGLU = 3,
  ReGLU = 4,
  SwiGLU = 5,
  Identity = 6,
  InvalidType = 7,
};

/// The epilogue tags, defined with their output operations in cutlass_extensions/epilogue_helpers.h;
/// callers of run_gemm and dispatch_to_arch name them without the kernel headers.
struct EpilogueOpNoBias;
struct EpilogueOpBias;
struct EpilogueOpBiasReLU;
struct EpilogueOpBiasSilu;
struct EpilogueOpBiasKzGelu;

/// "gelu", "relu", "silu" and "identity", compared exactly; every other name is InvalidType.
ActivationType get_activation(const std::string& activation_name);

/// Runs one mixed-precision GEMM request: fp16 activations times an int8 or packed int4 weight
/// with one fp16 scale per output column. Built on the stack for one request; it reads the
/// current device once, at construction.
template <typename T, typename WeightType>
class CutlassFpAIntBGemmRunner {
 public:
  CutlassFpAIntBGemmRunner();
  ~CutlassFpAIntBGemmRunner();

  void gemm(const T* A, const WeightType* B, const T* weight_scales, T* C, int m, int n, int k, char* workspace,
            size_t workspace_bytes, cudaStream_t stream);

  void gemm_bias_act(const T* A, const WeightType* B, const T* weight_scales, const T* bias, T* C, int m, int n, int k,
                     int bias_stride, ActivationType activation_type, char* workspace, size_t workspace_bytes,
                     cudaStream_t stream);

  /// The fused GEMM: unary_op(binary_op(activation(A x B + bias), residual)). The tile and
  /// stage count come from the plain kernels' occupancies; K is never split.
  void gemm_bias_act_residual(const T* A, const WeightType* B, const T* weight_scales, const T* bias,
                              const T* residual, T* C, int m, int n, int k, const std::string& activation,
                              const std::string& binary_op, const std::string& unary_op, char* workspace,
                              size_t workspace_bytes, cudaStream_t stream);

  /// Measures every candidate configuration, picks one and launches it.
  template <typename EpilogueTag>
  void run_gemm(const T* A, const WeightType* B, const T* weight_scales, const T* bias, T* C, int m, int n, int k,
                int bias_stride, char* workspace, size_t workspace_bytes, cudaStream_t stream);

  /// One pass of the dispatch chain with `gemm_config`; a non-null `occupancy` receives the
  /// resident blocks per multiprocessor of that configuration's kernel and nothing is launched.
  template <typename EpilogueTag>
  void dispatch_to_arch(const T* A, const WeightType* B, const T* weight_scales, const T* bias, T* C, int m, int n,
                        int k, int bias_stride, CutlassGemmConfig gemm_config, char* workspace, size_t workspace_bytes,
                        cudaStream_t stream, int* occupancy);

 private:
  int sm_version;
  int multiprocessor_count;
};

/// The operators' GEMM: int8 weights, no bias.
void gemm_fp16_int(const cutlass::half_t* A, const unsigned char* B, const cutlass::half_t* weight_scales,
                   cutlass::half_t* C, int m, int n, int k, char* workspace, size_t workspace_bytes,
                   cudaStream_t stream);

/// The GEMM with a bias and an activation for native callers. Without an activation name the
/// bias alone is added, or nothing when `bias` is null.
template <typename WeightType>
void gemm_fp16_int_bias_act(const cutlass::half_t* A, const WeightType* B, const cutlass::half_t* weight_scales,
                            const cutlass::half_t* bias, cutlass::half_t* C, std::optional<std::string> activation,
                            int m, int n, int k, int bias_stride, char* workspace, size_t workspace_bytes,
                            cudaStream_t stream);

/// The fused bias-activation-residual GEMM for native callers: activation "identity" or "silu",
/// binary_op "plus" or "multiply", unary_op "identity" or "relu"; bias (n values) and residual
/// (m x n, which may be C itself) are required. Compute capability 7.0 and 7.5 to 8.9.
template <typename WeightType>
void gemm_fp16_int_bias_act_residual(const cutlass::half_t* A, const WeightType* B,
                                     const cutlass::half_t* weight_scales, const cutlass::half_t* bias,
                                     const cutlass::half_t* residual, cutlass::half_t* C, const std::string& activation,
                                     const std::string& binary_op, const std::string& unary_op, int m, int n, int k,
                                     char* workspace, size_t workspace_bytes, cudaStream_t stream);

}  // namespace kalzen
