// The GEMM kernel type's contract with the device adapter: shared-storage sizes, launch
// geometry and split-K slices, the operand checks, and the workspace and shared-memory effects
// of its parameter set-up.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include "cutlass/arch/arch.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"
#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#pragma GCC diagnostic pop
#include "emucuda/control.h"

namespace {

using cutlass::arch::Sm70;
using cutlass::arch::Sm75;
using cutlass::arch::Sm80;
using cutlass::half_t;
using cutlass::uint4b_t;
using cutlass::Status;

template <typename WeightType, typename Arch, int TBm, int Stages, typename Tag = kalzen::EpilogueOpNoBias>
using Kernel = typename cutlass::gemm::kernel::DefaultGemmFpAIntB<WeightType, Arch, Tag, cutlass::gemm::GemmShape<TBm, 128, 64>,
                                                                  cutlass::gemm::GemmShape<TBm, 32, 64>, Stages>::GemmKernel;

template <typename WeightType, typename Arch, int TBm, int Stages>
constexpr size_t kSmem = sizeof(typename Kernel<WeightType, Arch, TBm, Stages>::SharedStorage);

// The catalogue's dynamic shared memory, row by row (int8, int4), the same for every tag.
static_assert(kSmem<uint8_t, Sm70, 32, 2> == 41216 && kSmem<uint4b_t, Sm70, 32, 2> == 41216, "Sm70 32x128");
static_assert(kSmem<uint8_t, Sm70, 64, 2> == 49408 && kSmem<uint4b_t, Sm70, 64, 2> == 49408, "Sm70 64x128");
static_assert(kSmem<uint8_t, Sm70, 128, 2> == 65792 && kSmem<uint4b_t, Sm70, 128, 2> == 65792, "Sm70 128x128");
static_assert(kSmem<uint8_t, Sm75, 32, 2> == 24832 && kSmem<uint4b_t, Sm75, 32, 2> == 16640, "Sm75 32x128");
static_assert(kSmem<uint8_t, Sm75, 64, 2> == 33024 && kSmem<uint4b_t, Sm75, 64, 2> == 24832, "Sm75 64x128");
static_assert(kSmem<uint8_t, Sm75, 128, 2> == 49408 && kSmem<uint4b_t, Sm75, 128, 2> == 41216, "Sm75 128x128");
static_assert(kSmem<uint8_t, Sm80, 32, 2> == 24832 && kSmem<uint4b_t, Sm80, 32, 2> == 16640, "Sm80 32x128 2");
static_assert(kSmem<uint8_t, Sm80, 32, 3> == 37120 && kSmem<uint4b_t, Sm80, 32, 3> == 24832, "Sm80 32x128 3");
static_assert(kSmem<uint8_t, Sm80, 32, 4> == 49408 && kSmem<uint4b_t, Sm80, 32, 4> == 33024, "Sm80 32x128 4");
static_assert(kSmem<uint8_t, Sm80, 64, 2> == 33024 && kSmem<uint4b_t, Sm80, 64, 2> == 24832, "Sm80 64x128 2");
static_assert(kSmem<uint8_t, Sm80, 64, 3> == 49408 && kSmem<uint4b_t, Sm80, 64, 3> == 37120, "Sm80 64x128 3");
static_assert(kSmem<uint8_t, Sm80, 64, 4> == 65792 && kSmem<uint4b_t, Sm80, 64, 4> == 49408, "Sm80 64x128 4");
static_assert(kSmem<uint8_t, Sm80, 128, 2> == 49408 && kSmem<uint4b_t, Sm80, 128, 2> == 41216, "Sm80 128x128 2");
static_assert(kSmem<uint8_t, Sm80, 128, 3> == 73984 && kSmem<uint4b_t, Sm80, 128, 3> == 61696, "Sm80 128x128 3");
static_assert(kSmem<uint8_t, Sm80, 128, 4> == 98560 && kSmem<uint4b_t, Sm80, 128, 4> == 82176, "Sm80 128x128 4");
static_assert(sizeof(Kernel<uint8_t, Sm80, 128, 4, kalzen::EpilogueOpBiasKzGelu>::SharedStorage) == 98560 &&
                  sizeof(Kernel<uint4b_t, Sm75, 32, 2, kalzen::EpilogueOpBiasReLU>::SharedStorage) == 16640,
              "The epilogue tag does not change the shared memory");
static_assert(Kernel<uint8_t, Sm80, 32, 2>::kThreadCount == 128, "Four warps per block");

// Operands at `base` plus the given byte offsets; nothing is read or written through them here.
alignas(256) unsigned char g_memory[4096];

template <typename K>
typename K::Arguments arguments(int m, int n, int k, int split, int bias_stride = 0, uintptr_t offset_A = 0,
                                uintptr_t offset_B = 0, uintptr_t offset_bias = 0) {
  auto at = [](uintptr_t offset) { return g_memory + 1024 + offset; };
  bool const interleaved = std::is_same<typename K::LayoutB, cutlass::layout::ColumnMajor>::value;
  int64_t const ldb = interleaved ? int64_t(K::kInterleave) * k : n;
  using B = typename K::ElementB;
  return typename K::Arguments(
      cutlass::gemm::GemmUniversalMode::kGemm, {m, n, k},
      {reinterpret_cast<half_t const*>(at(offset_A)), typename K::LayoutA(k)},
      {reinterpret_cast<B const*>(g_memory + 2048 + offset_B), typename K::LayoutB(ldb)},
      {reinterpret_cast<half_t const*>(g_memory), typename K::LayoutScale(0)},
      {reinterpret_cast<half_t const*>(g_memory + 3072 + offset_bias), typename K::LayoutC(bias_stride)},
      {reinterpret_cast<half_t*>(g_memory + 512), typename K::LayoutC(n)}, split, {1.0f, 0.0f});
}

struct GeometryCase {
  const char* name;
  int m, n, k, split;
  bool int4;
  int tiles_m, tiles_n, slice_k, slices;
};

// Tiles of TBm x 128 (TBm 32 here); slices of ceil(k / split) rounded up to 16 (int8) or 32 (int4).
const GeometryCase kGeometryCases[] = {
    {"unsplit", 1000, 2048, 4096, 1, false, 32, 16, 4096, 1},
    {"two slices", 1000, 2048, 4096, 2, false, 32, 16, 2048, 2},
    {"k 40 split 7 int8", 5, 8, 40, 7, false, 1, 1, 16, 3},
    {"k 40 split 7 int4", 5, 8, 40, 7, true, 1, 1, 32, 2},
    {"split 4 needs 256 bytes", 64, 4096, 4096, 4, false, 2, 32, 1024, 4},
    {"k 16 split 2 is one slice", 32, 128, 16, 2, false, 1, 1, 16, 1},
    {"k 0", 33, 129, 0, 1, false, 2, 2, 0, 1},
    {"k 0 keeps the split count", 33, 129, 0, 3, false, 2, 2, 0, 3},
};

template <typename K>
void expect_geometry(GeometryCase const& c) {
  typename K::Params params(arguments<K>(c.m, c.n, c.k, c.split), 0, 0);
  EXPECT_EQ(params.grid_tiled_shape.m(), c.tiles_m);
  EXPECT_EQ(params.grid_tiled_shape.n(), c.tiles_n);
  EXPECT_EQ(params.grid_tiled_shape.k(), c.slices);
  EXPECT_EQ(params.gemm_k_size, c.slice_k);
  dim3 const grid = params.get_grid_dims();
  EXPECT_EQ(grid.x, unsigned(c.tiles_m));
  EXPECT_EQ(grid.y, unsigned(c.tiles_n));
  EXPECT_EQ(grid.z, unsigned(c.slices));
  EXPECT_EQ(params.get_workspace_size(), c.slices > 1 ? size_t(4) * c.tiles_m * c.tiles_n : 0u);
}

TEST(GemmKernelGeometry, TilesSlicesAndWorkspace) {
  for (GeometryCase const& c : kGeometryCases) {
    SCOPED_TRACE(c.name);
    if (c.int4) {
      expect_geometry<Kernel<uint4b_t, Sm70, 32, 2>>(c);
    } else {
      expect_geometry<Kernel<uint8_t, Sm70, 32, 2>>(c);
    }
  }
}

struct CheckCase {
  const char* name;
  int m, n, k, split, bias_stride;
  uintptr_t offset_A, offset_B, offset_bias;
  Status expected;
};

// Sm80 int8: B 16-byte aligned; every fp16 operand 16-byte aligned, n and bias_stride multiples of 8.
const CheckCase kSm80Int8Cases[] = {
    {"aligned", 64, 256, 128, 1, 0, 0, 0, 0, Status::kSuccess},
    {"bias matrix", 64, 256, 128, 1, 256, 0, 0, 0, Status::kSuccess},
    {"largest column tile count", 64, 8388480, 128, 1, 0, 0, 0, 0, Status::kSuccess},
    {"one column tile too many", 64, 8388488, 128, 1, 0, 0, 0, 0, Status::kErrorInvalidProblem},
    {"65536 slices", 64, 256, 1048576, 65536, 0, 0, 0, 0, Status::kErrorInvalidProblem},
    {"split count 0", 64, 256, 128, 0, 0, 0, 0, 0, Status::kErrorInvalidProblem},
    {"grid before alignment", 64, 8388488, 128, 1, 4, 8, 0, 0, Status::kErrorInvalidProblem},
    {"A on 8 bytes", 64, 256, 128, 1, 0, 8, 0, 0, Status::kErrorMisalignedOperand},
    {"A on 2 bytes", 64, 256, 128, 1, 0, 2, 0, 0, Status::kErrorMisalignedOperand},
    {"bias on 8 bytes", 64, 256, 128, 1, 0, 0, 0, 8, Status::kErrorMisalignedOperand},
    {"B on 8 bytes", 64, 256, 128, 1, 0, 0, 8, 0, Status::kErrorMisalignedOperand},
    {"n 4100", 64, 4100, 128, 1, 0, 0, 0, 0, Status::kErrorMisalignedOperand},
    {"bias_stride 4", 64, 256, 128, 1, 4, 0, 0, 0, Status::kErrorMisalignedOperand},
    {"bias_stride -8", 64, 256, 128, 1, -8, 0, 0, 0, Status::kSuccess},
};

const CheckCase kSm80Int4Cases[] = {
    {"B on 32 bytes", 64, 256, 128, 1, 0, 0, 32, 0, Status::kSuccess},
    {"B on 16 bytes", 64, 256, 128, 1, 0, 0, 16, 0, Status::kErrorMisalignedOperand},
    // k * 4 rows of the interleaved view no longer fit a 32-bit extent.
    {"view rows overflow", 64, 256, 536870912, 1, 0, 0, 0, 0, Status::kErrorInvalidProblem},
};

// Sm70: B 8-byte aligned, k a multiple of 8.
const CheckCase kSm70Int8Cases[] = {
    {"k 200", 64, 256, 200, 1, 0, 0, 8, 0, Status::kSuccess},
    {"k 100", 64, 256, 100, 1, 0, 0, 0, 0, Status::kErrorMisalignedOperand},
    {"B on 4 bytes", 64, 256, 200, 1, 0, 0, 4, 0, Status::kErrorMisalignedOperand},
};

template <typename K, size_t N>
void expect_checks(CheckCase const (&cases)[N]) {
  for (CheckCase const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K::can_implement(arguments<K>(c.m, c.n, c.k, c.split, c.bias_stride, c.offset_A, c.offset_B,
                                            c.offset_bias)),
              c.expected);
  }
}

TEST(GemmKernelChecks, Sm80Int8) { expect_checks<Kernel<uint8_t, Sm80, 32, 2>>(kSm80Int8Cases); }
TEST(GemmKernelChecks, Sm80Int4) { expect_checks<Kernel<uint4b_t, Sm80, 64, 3>>(kSm80Int4Cases); }
TEST(GemmKernelChecks, Sm70Int8) { expect_checks<Kernel<uint8_t, Sm70, 128, 2>>(kSm70Int8Cases); }

class GemmKernelWorkspace : public testing::Test {
 protected:
  void SetUp() override {
    setenv("EMUCUDA_ARCH", "80", 1);
    emucuda::reset();
  }
  void TearDown() override {
    unsetenv("EMUCUDA_ARCH");
    emucuda::reset();
  }
};

using SplitKernel = Kernel<uint8_t, Sm80, 32, 2>;

TEST_F(GemmKernelWorkspace, OneSliceLeavesTheWorkspaceAlone) {
  std::vector<unsigned char> workspace(512, 0xA5);
  SplitKernel::Params params(arguments<SplitKernel>(64, 4096, 16, 2), 0, 0);
  EXPECT_EQ(params.init_workspace(workspace.data(), nullptr), Status::kSuccess);
  EXPECT_EQ(params.semaphore, reinterpret_cast<int*>(workspace.data()));
  for (unsigned char byte : workspace) {
    ASSERT_EQ(byte, 0xA5);
  }
}

TEST_F(GemmKernelWorkspace, SplitZeroesOneWordPerTile) {
  std::vector<unsigned char> workspace(512, 0xA5);
  SplitKernel::Params params(arguments<SplitKernel>(64, 4096, 4096, 4), 0, 0);
  ASSERT_EQ(params.get_workspace_size(), 256u);
  EXPECT_EQ(params.init_workspace(workspace.data(), nullptr), Status::kSuccess);
  for (size_t i = 0; i < workspace.size(); ++i) {
    ASSERT_EQ(workspace[i], i < 256 ? 0x00 : 0xA5) << "byte " << i;
  }
}

TEST_F(GemmKernelWorkspace, SplitWithoutWorkspaceIsRefused) {
  SplitKernel::Params params(arguments<SplitKernel>(64, 4096, 4096, 4), 0, 0);
  EXPECT_EQ(params.init_workspace(nullptr, nullptr), Status::kErrorWorkspaceNull);
}

using LargeKernel = Kernel<uint8_t, Sm80, 128, 4>;

TEST_F(GemmKernelWorkspace, LargeKernelsRaiseTheirSharedMemory) {
  cudaFuncAttributes before{};
  ASSERT_EQ(cudaFuncGetAttributes(&before, cutlass::Kernel2<LargeKernel>), cudaSuccess);
  EXPECT_EQ(before.maxDynamicSharedSizeBytes, 48 << 10);
  LargeKernel::Params params(arguments<LargeKernel>(128, 256, 128, 1), 0, 0);
  EXPECT_EQ(params.init_workspace(nullptr, nullptr), Status::kSuccess);
  cudaFuncAttributes after{};
  ASSERT_EQ(cudaFuncGetAttributes(&after, cutlass::Kernel2<LargeKernel>), cudaSuccess);
  EXPECT_EQ(after.maxDynamicSharedSizeBytes, 98560);
}

TEST_F(GemmKernelWorkspace, RefusedSharedMemoryIsAnInternalError) {
  setenv("EMUCUDA_ARCH", "75", 1);
  LargeKernel::Params params(arguments<LargeKernel>(128, 256, 128, 1), 0, 0);
  EXPECT_EQ(params.init_workspace(nullptr, nullptr), Status::kErrorInternal);
  cudaGetLastError();
}

}  // namespace
