// The executor's scheduling and its checks: kernels compiled by nvcc and run as PTX.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "emucuda/control.h"

namespace {

// Each block takes a ticket: with one host thread the tickets follow the grid order.
__global__ void take_ticket(unsigned* counter, unsigned* tickets) {
  if (threadIdx.x == 0) {
    unsigned linear = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    tickets[linear] = atomicAdd(counter, 1u);
  }
}

// Diverged lanes meet again before a full-warp shuffle.
__global__ void diverge_then_shuffle(int* out) {
  int lane = threadIdx.x % 32;
  int value = lane % 3 == 0 ? lane * 10 : (lane % 3 == 1 ? -lane : lane + 1000);
  out[threadIdx.x] = __shfl_sync(0xffffffffu, value, (lane + 1) % 32);
}

// Lanes past `n` return early; the rest shuffle with the whole warp's mask, which names the
// returned lanes too: those have exited by the time the others shuffle.
__global__ void return_then_shuffle(int* out, int n) {
  int t = threadIdx.x;
  if (t >= n) {
    return;
  }
  out[t] = __shfl_sync(0xffffffffu, t * 3, 0);
}

// Lane 0 spins until lane 1 of its warp sets the flag; warp 0 spins until warp 1 arrives.
__global__ void spin_on_others(int* out) {
  __shared__ int flags[2];
  if (threadIdx.x == 0) {
    atomicExch(&flags[0], 0);
    atomicExch(&flags[1], 0);
  }
  __syncthreads();
  int lane = threadIdx.x % 32;
  int warp = threadIdx.x / 32;
  if (warp == 0 && lane == 0) {
    while (atomicAdd(&flags[0], 0) == 0) {
    }
    while (atomicAdd(&flags[1], 0) == 0) {
    }
    out[0] = 1;
  } else if (warp == 0 && lane == 1) {
    atomicExch(&flags[0], 1);
  } else if (warp == 1 && lane == 0) {
    atomicExch(&flags[1], 1);
  }
}

__global__ void barrier_in_half_the_block(int* out) {
  if (threadIdx.x < 32) {
    __syncthreads();
  }
  out[threadIdx.x] = 1;
}

__global__ void shared_out_of_bounds(int* out, int index) {
  extern __shared__ int dynamic[];
  dynamic[index] = 1;
  out[0] = dynamic[index];
}

__global__ void misaligned_shared_store(int* out, int byte_offset) {
  extern __shared__ unsigned char bytes[];
  *reinterpret_cast<int*>(bytes + byte_offset) = 7;
  out[0] = 1;
}

__global__ void read_unwritten_shared(int* out) {
  extern __shared__ int dynamic[];
  out[threadIdx.x] = dynamic[threadIdx.x];
}

// Thread `writer` writes a word that thread `reader` reads, with or without a barrier between.
__global__ void write_then_read(int* out, int writer, int reader, int sync) {
  extern __shared__ int dynamic[];
  if (threadIdx.x == writer) {
    dynamic[0] = 42;
  }
  if (sync == 1) {
    __syncthreads();
  } else if (sync == 2) {
    __syncwarp();
  }
  if (threadIdx.x == reader) {
    out[0] = dynamic[0];
  }
}

__global__ void store_through_null(int* out) { out[threadIdx.x + 1] = 1; }

__global__ void breakpoint(int* out) {
  asm volatile("brkpt;");
  out[0] = 1;
}

__global__ void copy_words(const int* in, int* out) {
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = in[i];
}

class Executor : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("EMUCUDA_THREADS");
    unsetenv("EMUCUDA_COUNTERS");
    emucuda::reset();
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Executor, BlocksStartInGridOrderXFastest) {
  setenv("EMUCUDA_THREADS", "1", 1);
  const dim3 grid(3, 2, 2);
  unsigned counter = 0;
  std::vector<unsigned> tickets(12, ~0u);
  take_ticket<<<grid, 32>>>(&counter, tickets.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned i = 0; i < tickets.size(); ++i) {
    EXPECT_EQ(tickets[i], i);
  }
}

TEST_F(Executor, ManyHostThreadsRunEveryBlockOnce) {
  setenv("EMUCUDA_THREADS", "4", 1);
  unsigned counter = 0;
  std::vector<unsigned> tickets(257, ~0u);
  take_ticket<<<257, 64>>>(&counter, tickets.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<bool> seen(tickets.size());
  for (unsigned t : tickets) {
    ASSERT_LT(t, tickets.size());
    EXPECT_FALSE(seen[t]);
    seen[t] = true;
  }
}

TEST_F(Executor, DivergedLanesReconvergeForWarpCollectives) {
  std::vector<int> out(64, 0);
  diverge_then_shuffle<<<1, 64>>>(out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int t = 0; t < 64; ++t) {
    int src = (t % 32 + 1) % 32;
    int expected = src % 3 == 0 ? src * 10 : (src % 3 == 1 ? -src : src + 1000);
    EXPECT_EQ(out[t], expected) << "thread " << t;
  }
}

TEST_F(Executor, LanesThatReturnEarlyHaveExitedWhenTheOthersShuffle) {
  std::vector<int> out(32, -1);
  return_then_shuffle<<<1, 32>>>(out.data(), 20);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int t = 0; t < 32; ++t) {
    EXPECT_EQ(out[t], t < 20 ? 0 : -1) << "thread " << t;
  }
}

TEST_F(Executor, SpinningLanesAndWarpsYieldToTheOnesTheyWaitFor) {
  int out = 0;
  spin_on_others<<<1, 64>>>(&out);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out, 1);
}

struct Fault {
  const char* name;
  std::function<void(int*)> launch;
  cudaError_t status;
  const char* stderr_part;
};

TEST_F(Executor, FaultsFailTheLaunchAndNameKernelBlockThreadAndInstruction) {
  const Fault faults[] = {
      {"barrier", [](int* out) { barrier_in_half_the_block<<<1, 64>>>(out); }, cudaErrorLaunchFailure,
       "barrier 0 waits for 64 threads but only 32 arrived"},
      {"out of bounds", [](int* out) { shared_out_of_bounds<<<1, 1, 64>>>(out, 16); }, cudaErrorIllegalAddress,
       "outside the 64 bytes"},
      {"misaligned", [](int* out) { misaligned_shared_store<<<1, 1, 64>>>(out, 2); }, cudaErrorMisalignedAddress,
       "not aligned to 4 bytes"},
      {"unwritten", [](int* out) { read_unwritten_shared<<<1, 32, 128>>>(out); }, cudaErrorLaunchFailure,
       "no thread of the block has written"},
      {"race across warps", [](int* out) { write_then_read<<<1, 64, 4>>>(out, 0, 32, 0); }, cudaErrorLaunchFailure,
       "race in shared memory at offset 0: written by thread 0"},
      {"race in a warp", [](int* out) { write_then_read<<<1, 64, 4>>>(out, 0, 1, 0); }, cudaErrorLaunchFailure,
       "race in shared memory"},
      {"warp barrier is not enough across warps", [](int* out) { write_then_read<<<1, 64, 4>>>(out, 0, 32, 2); },
       cudaErrorLaunchFailure, "race in shared memory"},
      {"null", [](int*) { store_through_null<<<1, 1>>>(nullptr); }, cudaErrorIllegalAddress, "null pointer"},
      {"unsupported", [](int* out) { breakpoint<<<1, 1>>>(out); }, cudaErrorInvalidPtx, "brkpt"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    int out[64] = {};
    testing::internal::CaptureStderr();
    f.launch(out);
    cudaError_t status = cudaGetLastError();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, f.status);
    EXPECT_NE(err.find(f.stderr_part), std::string::npos) << err;
    EXPECT_NE(err.find("emucuda: kernel "), std::string::npos) << err;
  }
}

TEST_F(Executor, OrderedAccessesAreNotRaces) {
  struct Case {
    int writer, reader, sync;
  } cases[] = {{0, 32, 1}, {0, 1, 1}, {0, 1, 2}, {5, 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.writer << " -> " << c.reader << " sync " << c.sync);
    int out = 0;
    write_then_read<<<1, 64, 4>>>(&out, c.writer, c.reader, c.sync);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out, 42);
  }
}

TEST_F(Executor, CountersReportInstructionsBytesAndSectors) {
  setenv("EMUCUDA_COUNTERS", "1", 1);
  // cudaMalloc aligns to 256 bytes: 256 words are exactly 32 sectors.
  int* in = nullptr;
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(&in, 1024), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out, 1024), cudaSuccess);
  std::fill(in, in + 256, 3);
  testing::internal::CaptureStderr();
  copy_words<<<4, 64>>>(in, out);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out[255], 3);
  EXPECT_EQ(cudaFree(in), cudaSuccess);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
  for (const char* part : {"::copy_words(int const*, int*) grid=4,1,1 block=64,1,1", " threads=256 ", " global_read_bytes=1024 ",
                           " global_write_bytes=1024 ", " sectors_read_per_block=32 ", " sectors_read_distinct=32 ",
                           " sectors_written_distinct=32 ", " mmas=0 ", " mma_flops=0 ", " barriers=0"}) {
    EXPECT_NE(err.find(part), std::string::npos) << part << " in " << err;
  }
}

}  // namespace
