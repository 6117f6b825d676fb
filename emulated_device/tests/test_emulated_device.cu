// The emulated device end to end: nvcc-compiled launches run as PTX, the runtime's checks and
// errors, and the per-generation device model.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emucuda/control.h"

namespace {

// What a block saw of its launch.
struct Visit {
  uint3 block_idx;
  dim3 grid;
  dim3 block;
  unsigned smem_bytes;
};

// Visits land here in the order blocks ran; a kernel writes the next free entry.
struct VisitLog {
  unsigned count;
  Visit visits[4096];
};

VisitLog g_log;

// Each block stamps its linear index into `out` and logs its visit.
__global__ void stamp_blocks(int* out, int base, VisitLog* log) {
  int linear = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  if (threadIdx.x == 0 && threadIdx.y == 0 && threadIdx.z == 0) {
    unsigned smem_bytes;
    asm("mov.u32 %0, %%dynamic_smem_size;" : "=r"(smem_bytes));
    unsigned slot = atomicAdd(&log->count, 1u);
    if (slot < 4096) {
      log->visits[slot] = Visit{blockIdx, gridDim, blockDim, smem_bytes};
    }
    out[linear] = base + linear;
  }
}

void launch_stamp(dim3 grid, dim3 block, size_t smem, int* out, int base, cudaStream_t stream = nullptr) {
  stamp_blocks<<<grid, block, smem, stream>>>(out, base, &g_log);
}

// Register-hungry kernels: 128 registers fill a 64 Ki register file with 512 threads; 33
// registers round up to 1280 per warp.
__global__ void __maxnreg__(128) regs_128(float* out) { out[blockIdx.x] = 1.0f; }
__global__ void __maxnreg__(33) regs_33(float* out) { out[blockIdx.x] = 2.0f; }

// A host function nvcc never registered as a kernel.
void not_a_kernel() {}

const void* kernel(void (*fn)(int*, int, VisitLog*)) { return reinterpret_cast<const void*>(fn); }

class EmulatedDevice : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }

  static void clear() {
    unsetenv("EMUCUDA_ARCH");
    unsetenv("EMUCUDA_SM_COUNT");
    unsetenv("EMUCUDA_DEVICE_COUNT");
    unsetenv("EMUCUDA_THREADS");
    unsetenv("EMUCUDA_REFUSE_LAUNCHES");
    emucuda::reset();
    g_log.count = 0;
  }

  static void arch(const char* value) { setenv("EMUCUDA_ARCH", value, 1); }

  // A refused call leaves its error pending until cudaGetLastError takes it.
  static void expect_pending(cudaError_t expected) {
    EXPECT_EQ(cudaPeekAtLastError(), expected);
    EXPECT_EQ(cudaPeekAtLastError(), expected);
    EXPECT_EQ(cudaGetLastError(), expected);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
};

TEST_F(EmulatedDevice, LaunchRunsTheKernelOncePerBlockXFastest) {
  setenv("EMUCUDA_THREADS", "1", 1);
  const dim3 grid(3, 2, 2);
  const int blocks = 12;
  const int base = 100;
  std::vector<int> out(blocks + 1, -1);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);

  launch_stamp(grid, 64, 1000, out.data(), base, stream);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  for (int i = 0; i < blocks; ++i) {
    EXPECT_EQ(out[i], base + i) << "block " << i;
  }
  EXPECT_EQ(out[blocks], -1) << "written past the grid";
  ASSERT_EQ(g_log.count, static_cast<unsigned>(blocks));
  for (int i = 0; i < blocks; ++i) {
    SCOPED_TRACE("visit " + std::to_string(i));
    const Visit& visit = g_log.visits[i];
    EXPECT_EQ(visit.block_idx.x, static_cast<unsigned>(i % 3));
    EXPECT_EQ(visit.block_idx.y, static_cast<unsigned>(i / 3 % 2));
    EXPECT_EQ(visit.block_idx.z, static_cast<unsigned>(i / 6));
    EXPECT_EQ(visit.grid.x * 100 + visit.grid.y * 10 + visit.grid.z, 322u);
    EXPECT_EQ(visit.block.x * 100 + visit.block.y * 10 + visit.block.z, 6411u);
    EXPECT_EQ(visit.smem_bytes, 1000u);
  }
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(EmulatedDevice, LaunchWithoutDynamicSharedMemoryGivesNone) {
  int out = -1;
  launch_stamp(1, 1, 0, &out, 7);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out, 7);
  ASSERT_EQ(g_log.count, 1u);
  EXPECT_EQ(g_log.visits[0].smem_bytes, 0u);
}

TEST_F(EmulatedDevice, CudaLaunchKernelReturnsItsStatus) {
  int out = -1;
  int base = 40;
  int* out_ptr = &out;
  VisitLog* log = &g_log;
  void* args[] = {&out_ptr, &base, &log};
  EXPECT_EQ(cudaLaunchKernel(kernel(stamp_blocks), dim3(1), dim3(32), args, 0, nullptr), cudaSuccess);
  EXPECT_EQ(out, 40);
  EXPECT_EQ(cudaLaunchKernel(kernel(stamp_blocks), dim3(0), dim3(32), args, 0, nullptr),
            cudaErrorInvalidConfiguration);
  expect_pending(cudaErrorInvalidConfiguration);
}

TEST_F(EmulatedDevice, RefusedLaunchesRecordTheirErrorAndRunNothing) {
  struct Case {
    const char* name;
    dim3 grid;
    dim3 block;
    size_t smem;
    cudaError_t expected;
  };
  const Case cases[] = {
      {"grid x 0", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"grid y 0", dim3(1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"grid x 2^31", dim3(2147483648u), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"grid y 65536", dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"grid z 65536", dim3(1, 1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"block 1025 threads", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {"block 32x32x2", dim3(1), dim3(32, 32, 2), 0, cudaErrorInvalidConfiguration},
      {"block z 65", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
      {"block x 0", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
      {"48 KiB + 1 without attribute", dim3(1), dim3(32), 49153, cudaErrorInvalidValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out = -1;
    launch_stamp(c.grid, c.block, c.smem, &out, 1);
    expect_pending(c.expected);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(g_log.count, 0u);
  }
}

// A kernel whose name holds the text is refused after every other check; the others run.
TEST_F(EmulatedDevice, RefusedByNameLaunchesFailAsOutOfResources) {
  const struct {
    const char* text;
    bool refused;
  } cases[] = {{"stamp_blocks", true}, {"regs_128", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    setenv("EMUCUDA_REFUSE_LAUNCHES", c.text, 1);
    int out = -1;
    launch_stamp(1, 32, 0, &out, 3);
    if (c.refused) {
      expect_pending(cudaErrorLaunchOutOfResources);
      EXPECT_EQ(out, -1);
      EXPECT_EQ(g_log.count, 0u);
    } else {
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(out, 3);
    }
    g_log.count = 0;
  }
  // Checked first: a launch the runtime refuses anyway keeps its own error.
  setenv("EMUCUDA_REFUSE_LAUNCHES", "stamp_blocks", 1);
  int out = -1;
  launch_stamp(0, 32, 0, &out, 3);
  expect_pending(cudaErrorInvalidConfiguration);
}

TEST_F(EmulatedDevice, WithExecutionOffLaunchesAreCheckedButNotRun) {
  emucuda::set_kernel_execution(false);
  int out = -1;
  launch_stamp(2, 32, 0, &out, 5);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  launch_stamp(0, 32, 0, &out, 5);
  expect_pending(cudaErrorInvalidConfiguration);
  EXPECT_EQ(out, -1);
  EXPECT_EQ(g_log.count, 0u);

  emucuda::reset();
  launch_stamp(1, 32, 0, &out, 5);
  EXPECT_EQ(out, 5) << "reset() turns execution back on";
}

TEST_F(EmulatedDevice, LaunchLimitsEdgesAreAccepted) {
  struct Case {
    const char* name;
    dim3 grid;
    dim3 block;
    size_t smem;
  };
  const Case cases[] = {
      {"1024 threads", dim3(1), dim3(1024), 0},
      {"block z 64", dim3(1), dim3(16, 1, 64), 0},
      {"grid y and z 65535", dim3(1, 65535, 1), dim3(1), 0},
      {"exactly 48 KiB", dim3(1), dim3(32), 49152},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> out(65535, -1);
    g_log.count = 0;
    launch_stamp(c.grid, c.block, c.smem, out.data(), 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(g_log.count, c.grid.x * c.grid.y * c.grid.z);
  }
}

TEST_F(EmulatedDevice, DynamicSharedMemoryFollowsTheKernelAttribute) {
  // Each step sets the attribute (when not -1), then launches with `smem` bytes.
  struct Case {
    const char* arch;
    int attribute;
    cudaError_t attribute_status;
    size_t smem;
    cudaError_t launch_status;
  };
  const Case cases[] = {
      {"80", -1, cudaSuccess, 98560, cudaErrorInvalidValue},
      {"80", 98560, cudaSuccess, 98560, cudaSuccess},
      {"80", 98560, cudaSuccess, 98561, cudaErrorInvalidValue},
      {"80", 166912, cudaSuccess, 166912, cudaSuccess},
      {"80", 166913, cudaErrorInvalidValue, 166912, cudaSuccess},  // the earlier 166912 stays
      {"80", 1024, cudaSuccess, 2000, cudaErrorInvalidValue},      // lowered below 48 KiB
      {"75", 65536, cudaSuccess, 65536, cudaSuccess},
      {"75", 98560, cudaErrorInvalidValue, 65537, cudaErrorInvalidValue},
      {"70", 98304, cudaSuccess, 98304, cudaSuccess},
      {"70", 98560, cudaErrorInvalidValue, 98305, cudaErrorInvalidValue},
      {"86", 101376, cudaSuccess, 101376, cudaSuccess},
      {"86", 101377, cudaErrorInvalidValue, 101377, cudaErrorInvalidValue},
      {"89", 101376, cudaSuccess, 101376, cudaSuccess},
      {"90", 232448, cudaSuccess, 232448, cudaSuccess},
      {"90", 232449, cudaErrorInvalidValue, 232449, cudaErrorInvalidValue},
      // Still raised to 232448 from sm 90: the smaller generation's opt-in limit applies.
      {"75", -1, cudaSuccess, 65537, cudaErrorInvalidValue},
      {"75", -1, cudaSuccess, 65536, cudaSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sm ") + c.arch + " attribute " + std::to_string(c.attribute) + " launch " +
                 std::to_string(c.smem));
    arch(c.arch);
    if (c.attribute >= 0) {
      EXPECT_EQ(cudaFuncSetAttribute(kernel(stamp_blocks), cudaFuncAttributeMaxDynamicSharedMemorySize, c.attribute),
                c.attribute_status);
      expect_pending(c.attribute_status);
    }
    g_log.count = 0;
    int out[2] = {-1, -1};
    launch_stamp(2, 128, c.smem, out, 0);
    expect_pending(c.launch_status);
    EXPECT_EQ(g_log.count, c.launch_status == cudaSuccess ? 2u : 0u);
  }
}

TEST_F(EmulatedDevice, FunctionNvccNeverRegisteredIsAnInvalidDeviceFunction) {
  const void* fn = reinterpret_cast<const void*>(&not_a_kernel);
  int blocks = -1;
  cudaFuncAttributes attr{};
  EXPECT_EQ(cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, 1024), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaFuncGetAttributes(&attr, fn), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, fn, 128, 0), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaLaunchKernel(fn, dim3(1), dim3(1), nullptr, 0, nullptr), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(blocks, -1);
  expect_pending(cudaErrorInvalidDeviceFunction);
}

TEST_F(EmulatedDevice, FunctionAttributesReportTheMaximumDynamicSharedMemory) {
  cudaFuncAttributes attr{};
  ASSERT_EQ(cudaFuncGetAttributes(&attr, kernel(stamp_blocks)), cudaSuccess);
  EXPECT_EQ(attr.maxDynamicSharedSizeBytes, 49152);
  EXPECT_EQ(attr.maxThreadsPerBlock, 1024);
  EXPECT_EQ(attr.numRegs, 0);
  EXPECT_EQ(attr.sharedSizeBytes, 0u);

  ASSERT_EQ(cudaFuncSetAttribute(kernel(stamp_blocks), cudaFuncAttributeMaxDynamicSharedMemorySize, 98560),
            cudaSuccess);
  ASSERT_EQ(cudaFuncGetAttributes(&attr, kernel(stamp_blocks)), cudaSuccess);
  EXPECT_EQ(attr.maxDynamicSharedSizeBytes, 98560);

  emucuda::reset();
  ASSERT_EQ(cudaFuncGetAttributes(&attr, kernel(stamp_blocks)), cudaSuccess);
  EXPECT_EQ(attr.maxDynamicSharedSizeBytes, 49152);
}

TEST_F(EmulatedDevice, FuncSetAttributeRefusesWhatIsNotModelled) {
  EXPECT_EQ(cudaFuncSetAttribute(kernel(stamp_blocks), cudaFuncAttributeMaxDynamicSharedMemorySize, -1),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncSetAttribute(kernel(stamp_blocks), cudaFuncAttributePreferredSharedMemoryCarveout, 50),
            cudaErrorInvalidValue);
  expect_pending(cudaErrorInvalidValue);
}

TEST_F(EmulatedDevice, GenerationLimitsMatchTheComputeCapabilityTables) {
  struct Case {
    const char* arch;
    int major;
    int minor;
    int smem_per_sm;
    int optin;
    int reserved;
    int threads_per_sm;
    int blocks_per_sm;
  };
  const Case cases[] = {
      {"70", 7, 0, 98304, 98304, 0, 2048, 32},     {"72", 7, 2, 98304, 98304, 0, 2048, 32},
      {"75", 7, 5, 65536, 65536, 0, 1024, 16},     {"80", 8, 0, 167936, 166912, 1024, 2048, 32},
      {"86", 8, 6, 102400, 101376, 1024, 1536, 16}, {"87", 8, 7, 167936, 166912, 1024, 1536, 16},
      {"89", 8, 9, 102400, 101376, 1024, 1536, 24}, {"90", 9, 0, 233472, 232448, 1024, 2048, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sm ") + c.arch);
    arch(c.arch);
    struct Expected {
      cudaDeviceAttr attr;
      int value;
    };
    const Expected expected[] = {
        {cudaDevAttrComputeCapabilityMajor, c.major},
        {cudaDevAttrComputeCapabilityMinor, c.minor},
        {cudaDevAttrMultiProcessorCount, 108},
        {cudaDevAttrMaxSharedMemoryPerMultiprocessor, c.smem_per_sm},
        {cudaDevAttrMaxSharedMemoryPerBlock, 49152},
        {cudaDevAttrMaxSharedMemoryPerBlockOptin, c.optin},
        {cudaDevAttrReservedSharedMemoryPerBlock, c.reserved},
        {cudaDevAttrMaxThreadsPerMultiProcessor, c.threads_per_sm},
        {cudaDevAttrMaxBlocksPerMultiprocessor, c.blocks_per_sm},
        {cudaDevAttrMaxRegistersPerMultiprocessor, 65536},
        {cudaDevAttrMaxRegistersPerBlock, 65536},
        {cudaDevAttrMaxThreadsPerBlock, 1024},
        {cudaDevAttrMaxBlockDimX, 1024},
        {cudaDevAttrMaxBlockDimY, 1024},
        {cudaDevAttrMaxBlockDimZ, 64},
        {cudaDevAttrMaxGridDimX, 2147483647},
        {cudaDevAttrMaxGridDimY, 65535},
        {cudaDevAttrMaxGridDimZ, 65535},
        {cudaDevAttrWarpSize, 32},
    };
    for (const Expected& e : expected) {
      SCOPED_TRACE("attribute " + std::to_string(e.attr));
      int value = -1;
      EXPECT_EQ(cudaDeviceGetAttribute(&value, e.attr, 0), cudaSuccess);
      EXPECT_EQ(value, e.value);
    }
    cudaDeviceProp prop{};
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_EQ(prop.major, c.major);
    EXPECT_EQ(prop.minor, c.minor);
    EXPECT_EQ(prop.multiProcessorCount, 108);
    EXPECT_EQ(prop.sharedMemPerMultiprocessor, static_cast<size_t>(c.smem_per_sm));
    EXPECT_EQ(prop.sharedMemPerBlock, 49152u);
    EXPECT_EQ(prop.sharedMemPerBlockOptin, static_cast<size_t>(c.optin));
    EXPECT_EQ(prop.reservedSharedMemPerBlock, static_cast<size_t>(c.reserved));
    EXPECT_EQ(prop.maxThreadsPerMultiProcessor, c.threads_per_sm);
    EXPECT_EQ(prop.maxBlocksPerMultiProcessor, c.blocks_per_sm);
    EXPECT_EQ(prop.regsPerMultiprocessor, 65536);
    EXPECT_EQ(prop.regsPerBlock, 65536);
    EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
    EXPECT_EQ(prop.maxThreadsDim[0] * 10000 + prop.maxThreadsDim[1] * 10 + prop.maxThreadsDim[2], 10250304);
    EXPECT_EQ(prop.maxGridSize[0], 2147483647);
    EXPECT_EQ(prop.maxGridSize[1], 65535);
    EXPECT_EQ(prop.maxGridSize[2], 65535);
    EXPECT_EQ(prop.warpSize, 32);
  }
}

TEST_F(EmulatedDevice, DeviceQueriesRefuseBadArguments) {
  int value = -1;
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrClockRate, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, -1), cudaErrorInvalidDevice);
  EXPECT_EQ(value, -1);
  cudaDeviceProp prop{};
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
  expect_pending(cudaErrorInvalidDevice);
}

TEST_F(EmulatedDevice, OccupancyFollowsThreadsBlocksAndSharedMemory) {
  // `raise` is the attribute set first (0: left at the default).
  struct Case {
    const char* arch;
    int block;
    size_t smem;
    int raise;
    int blocks;
  };
  const Case cases[] = {
      {"80", 128, 98560, 98560, 1},  // 99584 with the reserved KiB, of 167936
      {"86", 128, 98560, 98560, 1},
      {"89", 128, 98560, 98560, 1},
      {"90", 128, 98560, 98560, 2},  // 233472 / 99584
      {"75", 128, 98560, 0, 0},      // above the unraised 48 KiB: no block, no error
      {"80", 128, 49153, 0, 0},
      {"70", 128, 65792, 65792, 1},
      {"75", 128, 16640, 0, 3},      // 65536 / 16640
      {"80", 128, 16640, 0, 9},      // 167936 / 17664
      {"70", 128, 19500, 0, 4},      // 256-byte units: 19712; five would fit in 128-byte units
      {"80", 128, 22950, 0, 6},      // 23974 rounded to 24064; seven would fit unrounded
      {"80", 128, 0, 0, 16},         // threads: 2048 / 128
      {"75", 1024, 0, 0, 1},         // threads: 1024 / 1024
      {"90", 1024, 0, 0, 2},
      {"86", 100, 0, 0, 12},         // four warps: 1536 / 128
      {"86", 32, 0, 0, 16},          // resident block limit
      {"89", 32, 0, 0, 24},
      {"70", 32, 0, 0, 32},
      {"80", 1025, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sm ") + c.arch + " block " + std::to_string(c.block) + " smem " +
                 std::to_string(c.smem));
    emucuda::reset();
    arch(c.arch);
    if (c.raise > 0) {
      ASSERT_EQ(cudaFuncSetAttribute(kernel(stamp_blocks), cudaFuncAttributeMaxDynamicSharedMemorySize, c.raise),
                cudaSuccess);
    }
    int blocks = -1;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, kernel(stamp_blocks), c.block, c.smem,
                                                                     cudaOccupancyDefault),
              cudaSuccess);
    EXPECT_EQ(blocks, c.blocks);
    blocks = -1;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, kernel(stamp_blocks), c.block, c.smem),
              cudaSuccess);
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  }
}

TEST_F(EmulatedDevice, OccupancyRefusesBadArguments) {
  int blocks = -1;
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, kernel(stamp_blocks), 0, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, kernel(stamp_blocks), 128, 0, 2),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(nullptr, kernel(stamp_blocks), 128, 0), cudaErrorInvalidValue);
  EXPECT_EQ(blocks, -1);
  expect_pending(cudaErrorInvalidValue);
}

TEST_F(EmulatedDevice, MaxnregLimitsOccupancyAndLaunch) {
  struct Case {
    const char* name;
    const void* fn;
    const char* arch;
    int block;
    int blocks;
  };
  const Case cases[] = {
      {"128 regs, 128 threads", reinterpret_cast<const void*>(regs_128), "80", 128, 4},  // 65536 / (4 * 4096)
      {"128 regs, 256 threads", reinterpret_cast<const void*>(regs_128), "86", 256, 2},
      {"128 regs, 512 threads", reinterpret_cast<const void*>(regs_128), "90", 512, 1},
      {"128 regs, 544 threads", reinterpret_cast<const void*>(regs_128), "90", 544, 0},
      {"33 regs, 128 threads", reinterpret_cast<const void*>(regs_33), "80", 128, 12},  // 65536 / (4 * 1280)
      {"33 regs, 1024 threads", reinterpret_cast<const void*>(regs_33), "80", 1024, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arch(c.arch);
    int blocks = -1;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, c.fn, c.block, 0), cudaSuccess);
    EXPECT_EQ(blocks, c.blocks);
  }

  cudaFuncAttributes attr{};
  ASSERT_EQ(cudaFuncGetAttributes(&attr, reinterpret_cast<const void*>(regs_128)), cudaSuccess);
  EXPECT_EQ(attr.numRegs, 128);
  EXPECT_EQ(attr.maxThreadsPerBlock, 512);

  std::vector<float> out(2, 0.0f);
  regs_128<<<2, 1024>>>(out.data());
  expect_pending(cudaErrorLaunchOutOfResources);
  EXPECT_EQ(out[0], 0.0f);
  regs_128<<<2, 512>>>(out.data());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out[1], 1.0f);
  regs_33<<<2, 1024>>>(out.data());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out[1], 2.0f);
}

TEST_F(EmulatedDevice, NoDeviceSettingsFailEveryDeviceCall) {
  struct Case {
    const char* variable;
    const char* value;
    const char* warning;
  };
  const Case cases[] = {
      {"EMUCUDA_ARCH", "none", ""},
      {"EMUCUDA_DEVICE_COUNT", "0", ""},
      {"EMUCUDA_ARCH", "81",
       "emucuda: EMUCUDA_ARCH=81 is not one of 70 72 75 80 86 87 89 90 or none; emulating no device\n"},
      {"EMUCUDA_ARCH", "8.0",
       "emucuda: EMUCUDA_ARCH=8.0 is not one of 70 72 75 80 86 87 89 90 or none; emulating no device\n"},
      {"EMUCUDA_SM_COUNT", "0",
       "emucuda: EMUCUDA_SM_COUNT=0 is not a whole number from 1 to 1024; emulating no device\n"},
      {"EMUCUDA_DEVICE_COUNT", "two",
       "emucuda: EMUCUDA_DEVICE_COUNT=two is not a whole number from 0 to 64; emulating no device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    clear();
    setenv(c.variable, c.value, 1);
    testing::internal::CaptureStderr();
    int count = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaErrorNoDevice);
    EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
    int value = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrComputeCapabilityMajor, 0), cudaErrorNoDevice);
    EXPECT_EQ(value, -1);
    cudaDeviceProp prop{};
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 0), cudaErrorNoDevice);
    EXPECT_EQ(cudaFuncSetAttribute(kernel(stamp_blocks), cudaFuncAttributeMaxDynamicSharedMemorySize, 1024),
              cudaErrorNoDevice);
    int blocks = -1;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, kernel(stamp_blocks), 128, 0), cudaErrorNoDevice);
    int byte = 5;
    EXPECT_EQ(cudaMemsetAsync(&byte, 0, 1, nullptr), cudaErrorNoDevice);
    EXPECT_EQ(byte, 5);
    int out = -1;
    launch_stamp(1, 1, 0, &out, 3);
    expect_pending(cudaErrorNoDevice);
    EXPECT_EQ(out, -1);
    // A malformed setting is reported once, not on every call.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
  }
}

TEST_F(EmulatedDevice, CurrentDeviceIsPerThread) {
  setenv("EMUCUDA_DEVICE_COUNT", "2", 1);
  int count = -1;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  int device = -1;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);

  int other_start = -1;
  int other_end = -1;
  cudaError_t other_pending = cudaErrorUnknown;
  std::thread other([&] {
    other_pending = cudaPeekAtLastError();
    cudaGetDevice(&other_start);
    cudaSetDevice(0);
    cudaGetDevice(&other_end);
  });
  other.join();
  EXPECT_EQ(other_pending, cudaSuccess) << "another thread's error leaked";
  EXPECT_EQ(other_start, 0);
  EXPECT_EQ(other_end, 0);
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);
  expect_pending(cudaErrorInvalidDevice);

  int value = -1;
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrComputeCapabilityMajor, 1), cudaSuccess);
  EXPECT_EQ(value, 8);
}

TEST_F(EmulatedDevice, MultiprocessorCountComesFromTheEnvironment) {
  int value = -1;
  ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
  EXPECT_EQ(value, 108);
  setenv("EMUCUDA_SM_COUNT", "46", 1);
  ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
  EXPECT_EQ(value, 46);
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.multiProcessorCount, 46);
}

TEST_F(EmulatedDevice, ErrorNamesAndTexts) {
  struct Case {
    cudaError_t code;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {cudaSuccess, "cudaSuccess", "no error"},
      {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
      {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
      {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
      {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
      {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
      {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
      {static_cast<cudaError_t>(12345), "unrecognized error code", "unrecognized error code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(cudaGetErrorName(c.code), c.name);
    EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
  }
}

TEST_F(EmulatedDevice, MemoryIsHostMemory) {
  void* raw = nullptr;
  ASSERT_EQ(cudaMalloc(&raw, 1000), cudaSuccess);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(raw) % 256, 0u);
  auto* bytes = static_cast<unsigned char*>(raw);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(bytes, 0xab, 1000, stream), cudaSuccess);
  ASSERT_EQ(cudaMemset(bytes + 10, 0x01, 5), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned char> host(1000, 0);
  ASSERT_EQ(cudaMemcpyAsync(host.data(), bytes, 1000, cudaMemcpyDeviceToHost, stream), cudaSuccess);
  for (size_t i = 0; i < host.size(); ++i) {
    ASSERT_EQ(host[i], (i >= 10 && i < 15) ? 0x01 : 0xab) << "byte " << i;
  }
  ASSERT_EQ(cudaMemcpy(bytes, "xyz", 3, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(std::memcmp(bytes, "xyz", 3), 0);
  EXPECT_EQ(cudaMemcpy(bytes, "xyz", 3, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaMemset(nullptr, 0, 4), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(nullptr, 0, 0), cudaSuccess);
  EXPECT_EQ(cudaFree(raw), cudaSuccess);
  EXPECT_EQ(cudaFree(raw), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaErrorInvalidResourceHandle);
  expect_pending(cudaErrorInvalidResourceHandle);
}

}  // namespace
