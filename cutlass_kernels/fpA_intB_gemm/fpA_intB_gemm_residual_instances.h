#pragma once

// The catalogue of fused residual GEMM launch instances, as one list of X-macros.
//
// Every entry is X(WeightType, arch, Activation, BinaryOp, UnaryOp, TBm, Stages): the output
// operation is kalzen::ResidualBlockOp<Activation, BinaryOp, UnaryOp>, the thread-block tile
// cutlass::gemm::GemmShape<TBm, 128, 64> and the warp tile cutlass::gemm::GemmShape<TBm, 32, 64>.
// The launcher units instantiate one (weight type, output operation, architecture) slice each.
// Users include the CUTLASS architecture tags, functors and cutlass::uint4b_t themselves.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_instances.h"

/// The three thread-block tiles of one architecture and stage count.
#define KZ_RESIDUAL_GEMM_TILES(X, WeightType, arch, Activation, BinaryOp, UnaryOp, Stages) \
  X(WeightType, arch, Activation, BinaryOp, UnaryOp, 32, Stages)                           \
  X(WeightType, arch, Activation, BinaryOp, UnaryOp, 64, Stages)                           \
  X(WeightType, arch, Activation, BinaryOp, UnaryOp, 128, Stages)

/// Volta and Turing double-buffer; only Ampere and Ada have deeper pipelines.
#define KZ_RESIDUAL_GEMM_SM70_INSTANCES(X, WeightType, Activation, BinaryOp, UnaryOp) \
  KZ_RESIDUAL_GEMM_TILES(X, WeightType, cutlass::arch::Sm70, Activation, BinaryOp, UnaryOp, 2)
#define KZ_RESIDUAL_GEMM_SM75_INSTANCES(X, WeightType, Activation, BinaryOp, UnaryOp) \
  KZ_RESIDUAL_GEMM_TILES(X, WeightType, cutlass::arch::Sm75, Activation, BinaryOp, UnaryOp, 2)
#define KZ_RESIDUAL_GEMM_SM80_INSTANCES(X, WeightType, Activation, BinaryOp, UnaryOp)            \
  KZ_RESIDUAL_GEMM_TILES(X, WeightType, cutlass::arch::Sm80, Activation, BinaryOp, UnaryOp, 2) \
  KZ_RESIDUAL_GEMM_TILES(X, WeightType, cutlass::arch::Sm80, Activation, BinaryOp, UnaryOp, 3) \
  KZ_RESIDUAL_GEMM_TILES(X, WeightType, cutlass::arch::Sm80, Activation, BinaryOp, UnaryOp, 4)

/// The fifteen instances of one weight type and output operation.
#define KZ_RESIDUAL_GEMM_ARCH_INSTANCES(X, WeightType, Activation, BinaryOp, UnaryOp) \
  KZ_RESIDUAL_GEMM_SM70_INSTANCES(X, WeightType, Activation, BinaryOp, UnaryOp)       \
  KZ_RESIDUAL_GEMM_SM75_INSTANCES(X, WeightType, Activation, BinaryOp, UnaryOp)       \
  KZ_RESIDUAL_GEMM_SM80_INSTANCES(X, WeightType, Activation, BinaryOp, UnaryOp)

/// Y(X, WeightType, Activation, BinaryOp, UnaryOp) for the eight output operations.
#define KZ_RESIDUAL_GEMM_FOR_EACH_OP(Y, X, WeightType)                                                          \
  Y(X, WeightType, cutlass::epilogue::thread::Identity, cutlass::plus, cutlass::epilogue::thread::Identity)     \
  Y(X, WeightType, cutlass::epilogue::thread::Identity, cutlass::plus, cutlass::epilogue::thread::ReLu)         \
  Y(X, WeightType, cutlass::epilogue::thread::Identity, cutlass::multiplies, cutlass::epilogue::thread::Identity) \
  Y(X, WeightType, cutlass::epilogue::thread::Identity, cutlass::multiplies, cutlass::epilogue::thread::ReLu)   \
  Y(X, WeightType, cutlass::epilogue::thread::SiLu, cutlass::plus, cutlass::epilogue::thread::Identity)         \
  Y(X, WeightType, cutlass::epilogue::thread::SiLu, cutlass::plus, cutlass::epilogue::thread::ReLu)             \
  Y(X, WeightType, cutlass::epilogue::thread::SiLu, cutlass::multiplies, cutlass::epilogue::thread::Identity)   \
  Y(X, WeightType, cutlass::epilogue::thread::SiLu, cutlass::multiplies, cutlass::epilogue::thread::ReLu)

#define KZ_RESIDUAL_GEMM_OP_INSTANCES(X, WeightType) \
  KZ_RESIDUAL_GEMM_FOR_EACH_OP(KZ_RESIDUAL_GEMM_ARCH_INSTANCES, X, WeightType)

/// The whole catalogue: 2 weight types x 8 output operations x 15 (architecture, tile, stages).
#define KZ_RESIDUAL_GEMM_INSTANCES(X) KZ_FPA_INTB_GEMM_FOR_EACH_WEIGHT(KZ_RESIDUAL_GEMM_OP_INSTANCES, X)

static_assert(0 KZ_RESIDUAL_GEMM_INSTANCES(KZ_FPA_INTB_GEMM_COUNT_INSTANCE) == 240,
              "The catalogue holds 240 residual launch instances");
