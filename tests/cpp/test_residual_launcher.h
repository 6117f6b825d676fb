// What the units of the residual launcher test share: what one catalogue entry is expected to
// be, the checks of the arguments it fills and of the parameters its launch carries, and the
// catalogue's slices. Each slice has a unit of its own: the kernels' host types are heavy to
// instantiate, and all 240 in one unit would be by far the longest compile of the build.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_template.h"
#include "tests/cpp/test_residual_support.h"

namespace kalzen {
namespace testing_residual {

/// What the instance of one catalogue entry is expected to be.
struct Expected {
  int weight_bits;
  bool volta;
  int tbm;
  int stages;
  std::string functors;  // the output operation's, as "<activation> <binary op> <unary op>"
  std::string arch;      // the architecture tag without namespace
};

template <typename WeightType, typename arch, template <typename> class Activation, template <typename> class BinaryOp,
          template <typename> class UnaryOp, int TBm, int Stages>
struct Instance {
  using EpilogueOp = ResidualBlockOp<Activation, BinaryOp, UnaryOp>;
  using Kernel = ResidualGemmKernel<WeightType, arch, MixedGemmThreadblockShape<TBm>, MixedGemmWarpShape<TBm>,
                                    EpilogueOp, Stages>;
  static_assert(std::is_trivially_copyable_v<typename Kernel::Params>, "Params travel as bytes");
  static constexpr bool kVolta = std::is_same_v<arch, cutlass::arch::Sm70>;

  static void launch(const half* A, const void* B, const half* scales, const half* bias, const half* residual,
                     half* C, int m, int n, int k) {
    dispatch_gemm_residual<half, WeightType, arch, MixedGemmThreadblockShape<TBm>, MixedGemmWarpShape<TBm>,
                           EpilogueOp, Stages>(A, static_cast<const WeightType*>(B), scales, bias, residual, C, m, n,
                                               k, nullptr, 0, nullptr);
  }

  /// Every Arguments field as the launcher fills it.
  static void expect_arguments(const Operands& d, int m, int n, int k) {
    const auto* B = reinterpret_cast<const WeightType*>(d.b);
    const typename Kernel::Arguments args =
        residual_gemm_arguments<Kernel>(d.a, B, d.scales, d.bias, d.residual, const_cast<half*>(d.c), m, n, k);
    EXPECT_EQ(args.mode, cutlass::gemm::GemmUniversalMode::kGemm);
    EXPECT_EQ(args.problem_size, cutlass::gemm::GemmCoord(m, n, k));
    EXPECT_EQ(args.batch_count, 1);
    EXPECT_EQ(args.epilogue.alpha, 1.0f);
    EXPECT_EQ(args.epilogue.beta, 1.0f);
    EXPECT_EQ(args.epilogue.alpha_ptr, nullptr);
    EXPECT_EQ(args.epilogue.beta_ptr, nullptr);
    EXPECT_EQ(args.ptr_A, d.a);
    EXPECT_EQ(args.ptr_B, B);
    EXPECT_EQ(args.ptr_scales, d.scales);
    EXPECT_EQ(args.ptr_C, d.residual);
    EXPECT_EQ(args.ptr_D, d.c);
    EXPECT_EQ(args.ptr_Vector, d.bias);
    EXPECT_EQ(args.ptr_Tensor, nullptr);
    const int64_t strides[] = {args.batch_stride_A, args.batch_stride_B,      args.batch_stride_C,
                               args.batch_stride_D, args.batch_stride_Vector, args.batch_stride_Tensor};
    for (int64_t stride : strides) {
      EXPECT_EQ(stride, 0);
    }
    EXPECT_EQ(args.lda, k);
    EXPECT_EQ(args.ldb, kVolta ? n : (cutlass::sizeof_bits<WeightType>::value == 4 ? 4 : 2) * k);
    EXPECT_EQ(args.ldc, n);
    EXPECT_EQ(args.ldd, n);
    EXPECT_EQ(args.ldr, 0);
    EXPECT_EQ(args.ldt, 0);
    EXPECT_EQ(args.ptr_extra_0, nullptr);
    EXPECT_EQ(args.ptr_extra_1, nullptr);
    EXPECT_EQ(args.ptr_extra_2, nullptr);
  }

  /// The kernel parameters a recorded launch carried.
  static void expect_params(const std::vector<unsigned char>& bytes, const Operands& d, int m, int n, int k) {
    ASSERT_EQ(bytes.size(), sizeof(typename Kernel::Params));
    typename Kernel::Params params;
    std::memcpy(static_cast<void*>(&params), bytes.data(), bytes.size());
    EXPECT_EQ(params.problem_size, cutlass::gemm::GemmCoord(m, n, k));
    EXPECT_EQ(params.grid_tiled_shape, cutlass::gemm::GemmCoord((m + TBm - 1) / TBm, (n + 127) / 128, 1));
    EXPECT_EQ(params.swizzle_log_tile, 0);
    EXPECT_EQ(params.batch_count, 1);
    const int rounding = cutlass::sizeof_bits<WeightType>::value == 4 ? 32 : 16;
    EXPECT_EQ(params.gemm_k_size, (k + rounding - 1) / rounding * rounding);
    EXPECT_EQ(params.output_op.alpha, 1.0f);
    EXPECT_EQ(params.output_op.beta, 1.0f);
    EXPECT_EQ(static_cast<const void*>(params.ptr_A), d.a);
    EXPECT_EQ(static_cast<const void*>(params.ptr_B), d.b);
    EXPECT_EQ(params.ptr_C, d.residual);
    EXPECT_EQ(params.ptr_scales, d.scales);
    EXPECT_EQ(params.ptr_D, d.c);
    EXPECT_EQ(params.ptr_Vector, d.bias);
    // The residual and D are m x n, row-major: n fp16 values, in bytes, from row to row.
    EXPECT_EQ(params.params_C.stride, int64_t(n) * int64_t(sizeof(half)));
    EXPECT_EQ(params.params_D.stride, int64_t(n) * int64_t(sizeof(half)));
    EXPECT_EQ(params.ldr, 0);
    EXPECT_EQ(params.ptr_Tensor, nullptr);
  }
};

struct Entry {
  std::string name;
  const char* device;
  Expected expected;
  void (*launch)(const half*, const void*, const half*, const half*, const half*, half*, int, int, int);
  void (*expect_arguments)(const Operands&, int, int, int);
  void (*expect_params)(const std::vector<unsigned char>&, const Operands&, int, int, int);
};

/// A name without its namespaces.
inline std::string unqualified(const std::string& name) { return name.substr(name.rfind("::") + 2); }

inline const char* device_for(const std::string& arch) {
  return arch == "cutlass::arch::Sm80" ? "80" : arch == "cutlass::arch::Sm75" ? "75" : "70";
}

// Macro parameters spelled unlike any name the body uses.
#define KZ_TEST_ENTRY(W, Arch, Act, Bin, Un, TBm, Stages)                                                  \
  Entry{#W " " #Arch " " #Act " " #Bin " " #Un " " #TBm " " #Stages, device_for(#Arch),                     \
        {cutlass::sizeof_bits<W>::value, Instance<W, Arch, Act, Bin, Un, TBm, Stages>::kVolta, TBm, Stages,   \
         unqualified(#Act) + " " + unqualified(#Bin) + " " + unqualified(#Un), unqualified(#Arch)},          \
        &Instance<W, Arch, Act, Bin, Un, TBm, Stages>::launch,                                             \
        &Instance<W, Arch, Act, Bin, Un, TBm, Stages>::expect_arguments,                                   \
        &Instance<W, Arch, Act, Bin, Un, TBm, Stages>::expect_params},

/// The catalogue's entries of one output operation, both weight types: one unit each
/// (test_residual_launcher_op.cu.in).
template <template <typename> class Activation, template <typename> class BinaryOp, template <typename> class UnaryOp>
std::vector<Entry> entries_of();

#define KZ_TEST_DECLARE_SLICE(X, WeightType, Activation, BinaryOp, UnaryOp) \
  template <>                                                               \
  std::vector<Entry> entries_of<Activation, BinaryOp, UnaryOp>();
KZ_RESIDUAL_GEMM_FOR_EACH_OP(KZ_TEST_DECLARE_SLICE, , )

}  // namespace testing_residual
}  // namespace kalzen
