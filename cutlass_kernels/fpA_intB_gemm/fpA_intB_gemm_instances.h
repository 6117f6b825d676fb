#pragma once

// The catalogue of mixed-precision GEMM launchers and kernels, as one list of X-macros.
//
// Every entry is X(WeightType, arch, EpilogueTag, TBm, Stages): the thread-block tile is
// cutlass::gemm::GemmShape<TBm, 128, 64> and the warp tile cutlass::gemm::GemmShape<TBm, 32, 64>.
// The launcher units instantiate one (weight type, epilogue, architecture) slice each.
// Users include the CUTLASS architecture tags, cutlass::uint4b_t and the epilogue tags themselves.

/// The three thread-block tiles of one architecture and stage count.
#define KZ_FPA_INTB_GEMM_TILES(X, WeightType, arch, EpilogueTag, Stages) \
  X(WeightType, arch, EpilogueTag, 32, Stages)                           \
  X(WeightType, arch, EpilogueTag, 64, Stages)                           \
  X(WeightType, arch, EpilogueTag, 128, Stages)

/// Volta and Turing double-buffer; only Ampere and Ada have deeper pipelines.
#define KZ_FPA_INTB_GEMM_SM70_INSTANCES(X, WeightType, EpilogueTag) \
  KZ_FPA_INTB_GEMM_TILES(X, WeightType, cutlass::arch::Sm70, EpilogueTag, 2)
#define KZ_FPA_INTB_GEMM_SM75_INSTANCES(X, WeightType, EpilogueTag) \
  KZ_FPA_INTB_GEMM_TILES(X, WeightType, cutlass::arch::Sm75, EpilogueTag, 2)
#define KZ_FPA_INTB_GEMM_SM80_INSTANCES(X, WeightType, EpilogueTag)            \
  KZ_FPA_INTB_GEMM_TILES(X, WeightType, cutlass::arch::Sm80, EpilogueTag, 2) \
  KZ_FPA_INTB_GEMM_TILES(X, WeightType, cutlass::arch::Sm80, EpilogueTag, 3) \
  KZ_FPA_INTB_GEMM_TILES(X, WeightType, cutlass::arch::Sm80, EpilogueTag, 4)

/// The fifteen instances of one weight type and epilogue.
#define KZ_FPA_INTB_GEMM_ARCH_INSTANCES(X, WeightType, EpilogueTag) \
  KZ_FPA_INTB_GEMM_SM70_INSTANCES(X, WeightType, EpilogueTag)       \
  KZ_FPA_INTB_GEMM_SM75_INSTANCES(X, WeightType, EpilogueTag)       \
  KZ_FPA_INTB_GEMM_SM80_INSTANCES(X, WeightType, EpilogueTag)

/// Y(X, WeightType, EpilogueTag) for the five epilogue tags.
#define KZ_FPA_INTB_GEMM_FOR_EACH_EPILOGUE(Y, X, WeightType) \
  Y(X, WeightType, kalzen::EpilogueOpNoBias)                \
  Y(X, WeightType, kalzen::EpilogueOpBias)                  \
  Y(X, WeightType, kalzen::EpilogueOpBiasReLU)              \
  Y(X, WeightType, kalzen::EpilogueOpBiasSilu)              \
  Y(X, WeightType, kalzen::EpilogueOpBiasKzGelu)

/// W(X, WeightType) for the two weight types: int8, and int4 packed two per byte.
#define KZ_FPA_INTB_GEMM_FOR_EACH_WEIGHT(W, X) \
  W(X, unsigned char)                          \
  W(X, cutlass::uint4b_t)

#define KZ_FPA_INTB_GEMM_EPILOGUE_INSTANCES(X, WeightType) \
  KZ_FPA_INTB_GEMM_FOR_EACH_EPILOGUE(KZ_FPA_INTB_GEMM_ARCH_INSTANCES, X, WeightType)

/// The whole catalogue: 2 weight types x 5 epilogues x 15 (architecture, tile, stages).
#define KZ_FPA_INTB_GEMM_INSTANCES(X) KZ_FPA_INTB_GEMM_FOR_EACH_WEIGHT(KZ_FPA_INTB_GEMM_EPILOGUE_INSTANCES, X)

#define KZ_FPA_INTB_GEMM_COUNT_INSTANCE(...) +1
static_assert(0 KZ_FPA_INTB_GEMM_INSTANCES(KZ_FPA_INTB_GEMM_COUNT_INSTANCE) == 150,
              "The catalogue holds 150 launcher instances");
