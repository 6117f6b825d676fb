// The memory instructions on the PTX executor: vector and extending loads and stores, shared
// memory, cp.async and its groups, atomics on global and shared memory, ordering between
// blocks, address conversions, and what the decoder refuses.
#include <cuda/atomic>
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "emucuda/control.h"
#include "ptx/opcodes.h"

namespace {

// A device buffer that starts as a copy of `init`.
template <typename T>
class Buffer {
 public:
  explicit Buffer(const std::vector<T>& init) : size_(init.size()) {
    EXPECT_EQ(cudaMalloc(&data_, bytes()), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(data_, init.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  explicit Buffer(size_t size, T fill = T{}) : Buffer(std::vector<T>(size, fill)) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { cudaFree(data_); }

  T* get() const { return data_; }
  std::vector<T> read() const {
    std::vector<T> out(size_);
    EXPECT_EQ(cudaMemcpy(out.data(), data_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }

 private:
  size_t bytes() const { return size_ * sizeof(T); }
  T* data_ = nullptr;
  size_t size_;
};

// The status of the last launch: its own, or its execution's.
cudaError_t finish() {
  const cudaError_t launched = cudaGetLastError();
  const cudaError_t synced = cudaDeviceSynchronize();
  return launched != cudaSuccess ? launched : synced;
}

std::vector<uint8_t> byte_pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  return bytes;
}

class PtxMemory : public ::testing::Test {
 protected:
  void SetUp() override { emucuda::reset(); }
  void TearDown() override {
    unsetenv("EMUCUDA_THREADS");
    unsetenv("EMUCUDA_ARCH");
  }
  // Independent blocks on one host thread (in grid order) or on several at once.
  static void host_threads(int count) { setenv("EMUCUDA_THREADS", std::to_string(count).c_str(), 1); }
};

// --- vector loads and stores ----------------------------------------------------------------

// Thread t copies vector t of `in` to `out` with exactly the instructions named; C is the
// register constraint, R its C type, E the element bytes.
#define VECTOR_COPY_1(NAME, LD, ST, E, C, R)                                         \
  __global__ void NAME(const void* in, void* out) {                                  \
    const char* s = static_cast<const char*>(in) + (E) * threadIdx.x;                \
    char* d = static_cast<char*>(out) + (E) * threadIdx.x;                           \
    R a;                                                                             \
    asm volatile(LD " %0, [%1];" : "=" C(a) : "l"(s));                               \
    asm volatile(ST " [%0], %1;" ::"l"(d), C(a) : "memory");                         \
  }
#define VECTOR_COPY_2(NAME, LD, ST, E, C, R)                                         \
  __global__ void NAME(const void* in, void* out) {                                  \
    const char* s = static_cast<const char*>(in) + 2 * (E) * threadIdx.x;            \
    char* d = static_cast<char*>(out) + 2 * (E) * threadIdx.x;                       \
    R a, b;                                                                          \
    asm volatile(LD " {%0, %1}, [%2];" : "=" C(a), "=" C(b) : "l"(s));               \
    asm volatile(ST " [%0], {%1, %2};" ::"l"(d), C(a), C(b) : "memory");             \
  }
#define VECTOR_COPY_4(NAME, LD, ST, E, C, R)                                                    \
  __global__ void NAME(const void* in, void* out) {                                             \
    const char* s = static_cast<const char*>(in) + 4 * (E) * threadIdx.x;                       \
    char* d = static_cast<char*>(out) + 4 * (E) * threadIdx.x;                                  \
    R a, b, c, e;                                                                               \
    asm volatile(LD " {%0, %1, %2, %3}, [%4];" : "=" C(a), "=" C(b), "=" C(c), "=" C(e) : "l"(s)); \
    asm volatile(ST " [%0], {%1, %2, %3, %4};" ::"l"(d), C(a), C(b), C(c), C(e) : "memory");     \
  }

VECTOR_COPY_1(copy_u8, "ld.global.u8", "st.global.u8", 1, "h", unsigned short)
VECTOR_COPY_2(copy_v2_u8, "ld.global.v2.u8", "st.global.v2.u8", 1, "h", unsigned short)
VECTOR_COPY_4(copy_v4_u8, "ld.global.v4.u8", "st.global.v4.u8", 1, "h", unsigned short)
VECTOR_COPY_2(copy_v2_u16, "ld.global.v2.u16", "st.global.v2.u16", 2, "h", unsigned short)
VECTOR_COPY_4(copy_v4_u16, "ld.global.v4.u16", "st.global.v4.u16", 2, "h", unsigned short)
VECTOR_COPY_1(copy_u32, "ld.global.u32", "st.global.u32", 4, "r", unsigned)
VECTOR_COPY_2(copy_v2_u32, "ld.global.v2.u32", "st.global.v2.u32", 4, "r", unsigned)
VECTOR_COPY_4(copy_v4_u32, "ld.global.v4.u32", "st.global.v4.u32", 4, "r", unsigned)
VECTOR_COPY_2(copy_v2_u64, "ld.global.v2.u64", "st.global.v2.u64", 8, "l", unsigned long long)
VECTOR_COPY_4(copy_v4_f32, "ld.global.v4.f32", "st.global.v4.f32", 4, "f", float)
VECTOR_COPY_2(copy_v2_f64, "ld.global.v2.f64", "st.global.v2.f64", 8, "d", double)
// Cache operators and hints change no result.
VECTOR_COPY_4(copy_nc_hints, "ld.global.nc.L1::no_allocate.L2::256B.v4.u32", "st.global.cs.v4.u32", 4, "r", unsigned)
VECTOR_COPY_2(copy_cg_wt, "ld.global.cg.L2::128B.v2.u32", "st.global.wt.v2.u32", 4, "r", unsigned)
VECTOR_COPY_4(copy_ldu_wb, "ldu.global.v4.u32", "st.global.wb.v4.u32", 4, "r", unsigned)
VECTOR_COPY_2(copy_volatile, "ld.volatile.global.v2.u32", "st.volatile.global.v2.u32", 4, "r", unsigned)
VECTOR_COPY_4(copy_relaxed, "ld.relaxed.gpu.global.v4.u32", "st.relaxed.sys.global.v4.u32", 4, "r", unsigned)
VECTOR_COPY_2(copy_acquire_release, "ld.acquire.cta.v2.u64", "st.release.gpu.v2.u64", 8, "l", unsigned long long)
VECTOR_COPY_1(copy_generic, "ld.L1::evict_last.u32", "st.weak.L1::evict_first.u32", 4, "r", unsigned)

// Through shared memory: st.shared of the vector at slot t, ld.shared from slot t + 1.
__global__ void rotate_v4_shared(const uint4* in, uint4* out) {
  extern __shared__ uint4 vectors[];
  const uint32_t t = threadIdx.x;
  uint4 v = in[t];
  const uint32_t mine = static_cast<uint32_t>(__cvta_generic_to_shared(&vectors[t]));
  const uint32_t next = static_cast<uint32_t>(__cvta_generic_to_shared(&vectors[(t + 1) % blockDim.x]));
  asm volatile("st.shared.v4.u32 [%0], {%1, %2, %3, %4};" ::"r"(mine), "r"(v.x), "r"(v.y), "r"(v.z), "r"(v.w)
               : "memory");
  __syncthreads();
  asm volatile("ld.shared.v4.u32 {%0, %1, %2, %3}, [%4];" : "=r"(v.x), "=r"(v.y), "=r"(v.z), "=r"(v.w) : "r"(next));
  out[t] = v;
}

using CopyKernel = void (*)(const void*, void*);

TEST_F(PtxMemory, VectorAccessesMoveTheWholeVector) {
  struct Case {
    const char* name;
    CopyKernel kernel;
    uint32_t bytes;  // per thread
  } cases[] = {
      {"u8", copy_u8, 1},           {"v2.u8", copy_v2_u8, 2},       {"v4.u8", copy_v4_u8, 4},
      {"v2.u16", copy_v2_u16, 4},   {"v4.u16", copy_v4_u16, 8},     {"u32", copy_u32, 4},
      {"v2.u32", copy_v2_u32, 8},   {"v4.u32", copy_v4_u32, 16},    {"v2.u64", copy_v2_u64, 16},
      {"v4.f32", copy_v4_f32, 16},  {"v2.f64", copy_v2_f64, 16},    {"nc and hints", copy_nc_hints, 16},
      {"cg and wt", copy_cg_wt, 8}, {"ldu and wb", copy_ldu_wb, 16}, {"volatile", copy_volatile, 8},
      {"relaxed", copy_relaxed, 16}, {"acquire, release", copy_acquire_release, 16},
      {"generic", copy_generic, 4},
  };
  constexpr uint32_t kThreads = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = kThreads * c.bytes;
    // Float lanes carry the bit patterns of integers: no NaN, so they pass unchanged.
    std::vector<uint8_t> input = byte_pattern(n);
    for (size_t i = 3; i < n; i += 4) input[i] &= 0x3f;
    Buffer<uint8_t> in(input);
    Buffer<uint8_t> out(n + 16, 0xee);
    c.kernel<<<1, kThreads>>>(in.get(), out.get());
    ASSERT_EQ(finish(), cudaSuccess);
    std::vector<uint8_t> got = out.read();
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), input);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + n, got.end()), std::vector<uint8_t>(16, 0xee)) << "written past the end";
  }
}

TEST_F(PtxMemory, SharedVectorsRoundTrip) {
  constexpr uint32_t kThreads = 64;
  std::vector<uint4> input(kThreads);
  for (uint32_t t = 0; t < kThreads; ++t) input[t] = make_uint4(t, t * 3 + 1, ~t, t << 20);
  Buffer<uint4> in(input);
  Buffer<uint4> out(kThreads);
  rotate_v4_shared<<<1, kThreads, kThreads * sizeof(uint4)>>>(in.get(), out.get());
  ASSERT_EQ(finish(), cudaSuccess);
  std::vector<uint4> got = out.read();
  for (uint32_t t = 0; t < kThreads; ++t) {
    const uint4& want = input[(t + 1) % kThreads];
    EXPECT_TRUE(got[t].x == want.x && got[t].y == want.y && got[t].z == want.z && got[t].w == want.w) << "thread " << t;
  }
}

// A vector access is one access aligned to the whole vector, not to its element.
TEST_F(PtxMemory, VectorsAlignedToElementsOnlyFault) {
  struct Case {
    const char* name;
    CopyKernel kernel;
    uint32_t in_offset, out_offset;
  } cases[] = {
      {"ld.v4.u32 at 4", copy_v4_u32, 4, 0},
      {"st.v2.u64 at 8", copy_v2_u64, 0, 8},
      {"ld.v2.u16 at 2", copy_v2_u16, 2, 0},
  };
  Buffer<uint8_t> in(64);
  Buffer<uint8_t> out(64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.kernel<<<1, 1>>>(in.get() + c.in_offset, out.get() + c.out_offset);
    EXPECT_EQ(finish(), cudaErrorMisalignedAddress);
  }
}

// --- extending loads ------------------------------------------------------------------------

// Loads with LD into a register of constraint C (C type R) and stores it whole with ST.
#define EXTENDING_LOAD(NAME, LD, C, R, ST)                                      \
  __global__ void NAME(const uint64_t* in, uint64_t* out) {                     \
    R v;                                                                        \
    asm volatile(LD " %0, [%1];" : "=" C(v) : "l"(in + threadIdx.x));            \
    asm volatile(ST " [%0], %1;" ::"l"(out + threadIdx.x), C(v) : "memory");    \
  }

EXTENDING_LOAD(load_s8_16, "ld.global.s8", "h", unsigned short, "st.global.u16")
EXTENDING_LOAD(load_s8_32, "ld.global.s8", "r", unsigned, "st.global.u32")
EXTENDING_LOAD(load_s8_64, "ld.global.s8", "l", unsigned long long, "st.global.u64")
EXTENDING_LOAD(load_u8_16, "ld.global.u8", "h", unsigned short, "st.global.u16")
EXTENDING_LOAD(load_u8_32, "ld.global.u8", "r", unsigned, "st.global.u32")
EXTENDING_LOAD(load_u8_64, "ld.global.u8", "l", unsigned long long, "st.global.u64")
EXTENDING_LOAD(load_s16_32, "ld.global.s16", "r", unsigned, "st.global.u32")
EXTENDING_LOAD(load_s16_64, "ld.global.s16", "l", unsigned long long, "st.global.u64")
EXTENDING_LOAD(load_u16_64, "ld.global.u16", "l", unsigned long long, "st.global.u64")
EXTENDING_LOAD(load_s32_64, "ld.global.s32", "l", unsigned long long, "st.global.u64")
EXTENDING_LOAD(load_u32_64, "ld.global.u32", "l", unsigned long long, "st.global.u64")
EXTENDING_LOAD(load_nc_s8_32, "ld.global.nc.s8", "r", unsigned, "st.global.u32")

TEST_F(PtxMemory, SubwordLoadsExtendAsTheirTypeSays) {
  struct Case {
    const char* name;
    void (*kernel)(const uint64_t*, uint64_t*);
    uint32_t type_bits;
    bool is_signed;
    uint32_t register_bits;
  } cases[] = {
      {"s8 -> 16", load_s8_16, 8, true, 16},      {"s8 -> 32", load_s8_32, 8, true, 32},
      {"s8 -> 64", load_s8_64, 8, true, 64},      {"u8 -> 16", load_u8_16, 8, false, 16},
      {"u8 -> 32", load_u8_32, 8, false, 32},     {"u8 -> 64", load_u8_64, 8, false, 64},
      {"s16 -> 32", load_s16_32, 16, true, 32},   {"s16 -> 64", load_s16_64, 16, true, 64},
      {"u16 -> 64", load_u16_64, 16, false, 64},  {"s32 -> 64", load_s32_64, 32, true, 64},
      {"u32 -> 64", load_u32_64, 32, false, 64},  {"nc s8 -> 32", load_nc_s8_32, 8, true, 32},
  };
  const std::vector<uint64_t> patterns = {0x80, 0x7f, 0xff, 0x8000, 0x7fff, 0xffff8001, 0x80000000, 0x0123456789abcdef};
  const uint64_t kFill = 0xeeeeeeeeeeeeeeeeull;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer<uint64_t> in(patterns);
    Buffer<uint64_t> out(patterns.size(), kFill);
    c.kernel<<<1, static_cast<uint32_t>(patterns.size())>>>(in.get(), out.get());
    ASSERT_EQ(finish(), cudaSuccess);
    std::vector<uint64_t> got = out.read();
    for (size_t i = 0; i < patterns.size(); ++i) {
      const uint64_t value = patterns[i] & ((uint64_t{1} << c.type_bits) - 1);
      const bool negative = c.is_signed && (value >> (c.type_bits - 1)) != 0;
      const uint64_t extended = negative ? value | ~((uint64_t{1} << c.type_bits) - 1) : value;
      const uint64_t register_mask = c.register_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << c.register_bits) - 1;
      EXPECT_EQ(got[i], (extended & register_mask) | (kFill & ~register_mask)) << "pattern 0x" << std::hex << patterns[i];
    }
  }
}

// --- parameters and constant memory --------------------------------------------------------

struct Params {
  uint32_t a, b, c, d;
  unsigned long long e;
};

__constant__ uint32_t kTable[8];

// ld.param (scalars and vectors of a by-value struct) and ld.const at a computed address.
__global__ void params_and_constants(Params p, const uint32_t* in, uint32_t* out) {
  const uint32_t t = threadIdx.x;
  out[t] = kTable[in[t] % 8] + p.a * (t & 1) + p.b * (t & 2) + p.c * (t & 4) + p.d * (t & 8) +
           static_cast<uint32_t>(p.e >> t);
}

TEST_F(PtxMemory, ParametersAndConstantsReadBack) {
  constexpr uint32_t kThreads = 32;
  const Params p{10, 200, 3000, 40000, 0x8765432112345678ull};
  const uint32_t table[8] = {3, 1, 4, 1, 5, 9, 2, 6};
  // The emulated device keeps a module variable in the host shadow nvcc registers for it.
  std::memcpy(kTable, table, sizeof table);
  std::vector<uint32_t> input(kThreads);
  for (uint32_t t = 0; t < kThreads; ++t) input[t] = t * 5 + 3;
  Buffer<uint32_t> in(input);
  Buffer<uint32_t> out(kThreads);
  params_and_constants<<<1, kThreads>>>(p, in.get(), out.get());
  ASSERT_EQ(finish(), cudaSuccess);
  std::vector<uint32_t> got = out.read();
  for (uint32_t t = 0; t < kThreads; ++t) {
    const uint32_t want = table[input[t] % 8] + p.a * (t & 1) + p.b * (t & 2) + p.c * (t & 4) + p.d * (t & 8) +
                          static_cast<uint32_t>(p.e >> t);
    EXPECT_EQ(got[t], want) << "thread " << t;
  }
}

// --- shared memory, generic addresses, cvta, isspacep ---------------------------------------

// Each thread writes its word byte by byte into static or dynamic shared memory and reads
// its neighbour's word whole.
template <bool kDynamic>
__global__ void bytes_to_words(const uint32_t* in, uint32_t* out) {
  __shared__ uint32_t fixed[128];
  extern __shared__ uint32_t dynamic[];
  uint32_t* words = kDynamic ? dynamic : fixed;
  const uint32_t t = threadIdx.x;
  volatile unsigned char* bytes = reinterpret_cast<unsigned char*>(words + t);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(in[t] >> (8 * i));
  __syncthreads();
  out[t] = words[(t + 1) % blockDim.x];
}

TEST_F(PtxMemory, SharedMemoryRoundTripsByteByByte) {
  constexpr uint32_t kThreads = 128;
  std::vector<uint32_t> input(kThreads);
  for (uint32_t t = 0; t < kThreads; ++t) input[t] = t * 2654435761u;
  for (bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic ? "dynamic" : "static");
    Buffer<uint32_t> in(input);
    Buffer<uint32_t> out(kThreads);
    if (dynamic) {
      bytes_to_words<true><<<1, kThreads, kThreads * sizeof(uint32_t)>>>(in.get(), out.get());
    } else {
      bytes_to_words<false><<<1, kThreads>>>(in.get(), out.get());
    }
    ASSERT_EQ(finish(), cudaSuccess);
    std::vector<uint32_t> got = out.read();
    for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], input[(t + 1) % kThreads]) << "thread " << t;
  }
}

// Odd threads point into global memory, even ones into shared: the same generic accesses,
// isspacep and cvta reach either.
struct Spaces {
  uint32_t value;
  uint32_t is_shared, is_global, is_local;
  uint32_t round_trip;  // shared: generic -> shared -> generic gives the pointer back
  uint32_t local_is_local;
};

__global__ void generic_pointers(uint32_t* global_words, Spaces* out) {
  __shared__ uint32_t shared_words[64];
  const uint32_t t = threadIdx.x;
  uint32_t* p = t & 1 ? global_words + t : shared_words + t;
  *p = t * 7 + 1;
  __syncthreads();
  volatile uint32_t local[4];
  local[t % 4] = t;
  Spaces s;
  s.value = *p;
  s.is_shared = __isShared(p);
  s.is_global = __isGlobal(p);
  s.is_local = __isLocal(p);
  s.round_trip = !__isShared(p) || __cvta_shared_to_generic(__cvta_generic_to_shared(p)) == static_cast<void*>(p);
  s.local_is_local = __isLocal(const_cast<uint32_t*>(&local[t % 4])) && local[t % 4] == t;
  out[t] = s;
}

TEST_F(PtxMemory, GenericAddressesReachEveryWindow) {
  constexpr uint32_t kThreads = 64;
  Buffer<uint32_t> global_words(kThreads);
  Buffer<Spaces> out(kThreads);
  generic_pointers<<<1, kThreads>>>(global_words.get(), out.get());
  ASSERT_EQ(finish(), cudaSuccess);
  std::vector<Spaces> got = out.read();
  std::vector<uint32_t> globals = global_words.read();
  for (uint32_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const bool shared = (t & 1) == 0;
    EXPECT_EQ(got[t].value, t * 7 + 1);
    EXPECT_EQ(got[t].is_shared, shared ? 1u : 0u);
    EXPECT_EQ(got[t].is_global, shared ? 0u : 1u);
    EXPECT_EQ(got[t].is_local, 0u);
    EXPECT_EQ(got[t].round_trip, 1u);
    EXPECT_EQ(got[t].local_is_local, 1u);
    if (!shared) EXPECT_EQ(globals[t], t * 7 + 1);
  }
}

// --- cp.async -------------------------------------------------------------------------------

// cp.async is sm_80's: the older images leave it out.
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
constexpr bool kCpAsync = false;
#else
constexpr bool kCpAsync = true;
#endif

// Thread t copies SIZE bytes from src + 16 t into its 16-byte slot (filled with 0xab first),
// reading src-size = t % (SIZE + 1) of them, and writes the slot out after the wait.
#define ZERO_FILL_COPY(NAME, CP, SIZE)                                                            \
  __global__ void NAME(const unsigned char* src, unsigned char* out) {                            \
    extern __shared__ __align__(16) unsigned char zero_fill_slots[];                               \
    const uint32_t t = threadIdx.x;                                                               \
    unsigned char* slot = zero_fill_slots + 16 * t;                                                         \
    for (int i = 0; i < 16; ++i) slot[i] = 0xab;                                                  \
    const uint32_t dst = static_cast<uint32_t>(__cvta_generic_to_shared(slot));                   \
    const uint32_t src_size = t % ((SIZE) + 1);                                                   \
    if (kCpAsync) {                                                                   \
      asm volatile(CP " [%0], [%1], " #SIZE ", %2;" ::"r"(dst), "l"(src + 16 * t), "r"(src_size) \
                   : "memory");                                                                   \
      asm volatile("cp.async.commit_group;" ::: "memory");                                        \
      asm volatile("cp.async.wait_group 0;" ::: "memory");                                        \
    }                                                                                             \
    for (int i = 0; i < 16; ++i) out[16 * t + i] = slot[i];                                       \
  }

ZERO_FILL_COPY(zero_fill_ca4, "cp.async.ca.shared.global", 4)
ZERO_FILL_COPY(zero_fill_ca8, "cp.async.ca.shared.global.L2::64B", 8)
ZERO_FILL_COPY(zero_fill_ca16, "cp.async.ca.shared::cta.global", 16)
ZERO_FILL_COPY(zero_fill_cg16, "cp.async.cg.shared.global.L2::128B", 16)

TEST_F(PtxMemory, CpAsyncZeroFillsPastSrcSize) {
  struct Case {
    const char* name;
    void (*kernel)(const unsigned char*, unsigned char*);
    uint32_t size;
  } cases[] = {
      {"ca 4", zero_fill_ca4, 4},
      {"ca 8", zero_fill_ca8, 8},
      {"ca 16", zero_fill_ca16, 16},
      {"cg 16", zero_fill_cg16, 16},
  };
  constexpr uint32_t kThreads = 32;
  const std::vector<uint8_t> source = byte_pattern(16 * kThreads);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer<uint8_t> src(source);
    Buffer<uint8_t> out(16 * kThreads);
    c.kernel<<<1, kThreads, 16 * kThreads>>>(src.get(), out.get());
    ASSERT_EQ(finish(), cudaSuccess);
    std::vector<uint8_t> got = out.read();
    for (uint32_t t = 0; t < kThreads; ++t) {
      const uint32_t src_size = t % (c.size + 1);
      for (uint32_t i = 0; i < 16; ++i) {
        const uint8_t want = i < src_size ? source[16 * t + i] : i < c.size ? 0 : 0xab;
        EXPECT_EQ(got[16 * t + i], want) << "thread " << t << " (src-size " << src_size << ") byte " << i;
      }
    }
  }
}

__device__ void copy16(void* shared_slot, const void* src) {
  if (kCpAsync) {
    const uint32_t dst = static_cast<uint32_t>(__cvta_generic_to_shared(shared_slot));
    asm volatile("cp.async.cg.shared.global [%0], [%1], 16;" ::"r"(dst), "l"(src) : "memory");
  }
}
__device__ void commit() {
  if (kCpAsync) asm volatile("cp.async.commit_group;" ::: "memory");
}
template <int kPending>
__device__ void wait_group() {
  if (kCpAsync) asm volatile("cp.async.wait_group %0;" ::"n"(kPending) : "memory");
}

// What thread t sees of its four slots as copies A, B, C, D from src[t][0..3] go through
// their groups. Each slot holds 0xabababab first, written by the thread itself, so a read of
// a slot whose copy is pending reads that.
enum Stage { kAAfterWait1, kBAfterWait1, kBAfterWait0, kCBeforeWaitAll, kCAfterWaitAll, kDBehindEmptyGroup, kStages };

__global__ void copy_groups(const uint4* src, uint32_t* out) {
  __shared__ uint4 slots[32][4];
  const uint32_t t = threadIdx.x;
  for (int k = 0; k < 4; ++k) slots[t][k] = make_uint4(0xabababab, 0xabababab, 0xabababab, 0xabababab);
  uint32_t* seen = out + kStages * t;
  copy16(&slots[t][0], &src[4 * t + 0]);
  commit();
  copy16(&slots[t][1], &src[4 * t + 1]);
  commit();
  wait_group<1>();  // A's group is complete, B's (the newest) may stay pending
  seen[kAAfterWait1] = slots[t][0].x;
  seen[kBAfterWait1] = slots[t][1].x;
  wait_group<0>();
  seen[kBAfterWait0] = slots[t][1].x;
  copy16(&slots[t][2], &src[4 * t + 2]);  // not committed: wait_all commits it
  seen[kCBeforeWaitAll] = slots[t][2].x;
  if (kCpAsync) asm volatile("cp.async.wait_all;" ::: "memory");
  seen[kCAfterWaitAll] = slots[t][2].x;
  copy16(&slots[t][3], &src[4 * t + 3]);
  commit();
  commit();  // an empty group, newer than D's
  wait_group<1>();
  seen[kDBehindEmptyGroup] = slots[t][3].x;
}

TEST_F(PtxMemory, CpAsyncLandsWhenAWaitCompletesItsGroup) {
  constexpr uint32_t kThreads = 32;
  std::vector<uint4> source(4 * kThreads);
  for (uint32_t i = 0; i < source.size(); ++i) source[i] = make_uint4(i + 1, i, i, i);
  Buffer<uint4> src(source);
  Buffer<uint32_t> out(kStages * kThreads);
  copy_groups<<<1, kThreads>>>(src.get(), out.get());
  ASSERT_EQ(finish(), cudaSuccess);
  std::vector<uint32_t> got = out.read();
  const uint32_t kPending = 0xabababab;
  for (uint32_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const uint32_t* seen = &got[kStages * t];
    const uint32_t a = 4 * t + 1, b = 4 * t + 2, c = 4 * t + 3, d = 4 * t + 4;
    EXPECT_EQ(seen[kAAfterWait1], a);
    EXPECT_EQ(seen[kBAfterWait1], kPending);
    EXPECT_EQ(seen[kBAfterWait0], b);
    EXPECT_EQ(seen[kCBeforeWaitAll], kPending);
    EXPECT_EQ(seen[kCAfterWaitAll], c);
    EXPECT_EQ(seen[kDBehindEmptyGroup], d) << "an empty commit must make a group of its own";
  }
}

// Reads the destination of a pending copy that nothing wrote before.
__global__ void read_pending(const uint4* src, uint32_t* out) {
  __shared__ uint4 slot;
  copy16(&slot, src);
  commit();
  out[0] = slot.x;
  wait_group<0>();
}

// A pending copy has not written shared memory: the checker sees a read of unwritten memory.
TEST_F(PtxMemory, PendingCopyLeavesItsDestinationUnwritten) {
  Buffer<uint4> src(1);
  Buffer<uint32_t> out(1);
  read_pending<<<1, 1>>>(src.get(), out.get());
  EXPECT_EQ(finish(), cudaErrorLaunchFailure);
}

// One 16-byte copy with src-size from a parameter, from `src`.
__global__ void copy_one(const unsigned char* src, uint32_t src_size, uint4* out) {
  __shared__ uint4 slot;
  if (kCpAsync) {
    const uint32_t dst = static_cast<uint32_t>(__cvta_generic_to_shared(&slot));
    asm volatile("cp.async.cg.shared.global [%0], [%1], 16, %2;" ::"r"(dst), "l"(src), "r"(src_size) : "memory");
    asm volatile("cp.async.wait_all;" ::: "memory");
  }
  *out = slot;
}

TEST_F(PtxMemory, CpAsyncFaults) {
  struct Case {
    const char* name;
    uint32_t src_offset, src_size;
    cudaError_t status;
  } cases[] = {
      {"aligned", 0, 16, cudaSuccess},
      {"source aligned to 8 only", 8, 16, cudaErrorMisalignedAddress},
      {"src-size above cp-size", 0, 17, cudaErrorIllegalInstruction},
  };
  Buffer<uint8_t> src(byte_pattern(64));
  Buffer<uint4> out(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copy_one<<<1, 1>>>(src.get() + c.src_offset, c.src_size, out.get());
    EXPECT_EQ(finish(), c.status);
  }
}

// Odd threads set ignore-src: their 4 bytes are zeros.
__global__ void ignore_source(const uint32_t* src, uint32_t* out) {
  __shared__ uint32_t slots[32];
  const uint32_t t = threadIdx.x;
  if (kCpAsync) {
    const uint32_t dst = static_cast<uint32_t>(__cvta_generic_to_shared(&slots[t]));
    asm volatile(
        "{\n\t.reg .pred p;\n\tsetp.ne.u32 p, %2, 0;\n\tcp.async.ca.shared.global [%0], [%1], 4, p;\n\t}" ::"r"(dst),
        "l"(src + t), "r"(t & 1)
        : "memory");
    asm volatile("cp.async.wait_all;" ::: "memory");
  }
  out[t] = slots[t];
}

TEST_F(PtxMemory, CpAsyncIgnoreSourceWritesZeros) {
  std::vector<uint32_t> source(32);
  std::iota(source.begin(), source.end(), 100u);
  Buffer<uint32_t> src(source);
  Buffer<uint32_t> out(32, 0xeeeeeeee);
  ignore_source<<<1, 32>>>(src.get(), out.get());
  ASSERT_EQ(finish(), cudaSuccess);
  std::vector<uint32_t> got = out.read();
  for (uint32_t t = 0; t < 32; ++t) EXPECT_EQ(got[t], t & 1 ? 0u : source[t]) << "thread " << t;
}

// --- atomics --------------------------------------------------------------------------------

// One atomic operation through a generic address, on global or shared memory; the PTX ISA's
// definition of each gives the expected values.
enum class Atom {
  add_u32, min_u32, min_s32, max_u32, max_s32, inc, dec, and_b32, or_b32, xor_b32, exch_b32, cas_b32,
  add_u64, min_s64, max_u64, cas_b64, exch_b64, cas_b16, add_f32, add_f64, add_f16, add_f16x2, add_bf16,
};

#define ATOM_32(OP, TEXT)                                                                              \
  if constexpr (kOp == Atom::OP) {                                                                   \
    uint32_t old;                                                                                    \
    asm volatile(TEXT " %0, [%1], %2;" : "=r"(old) : "l"(word), "r"(static_cast<uint32_t>(b)) : "memory"); \
    return old;                                                                                      \
  }
#define ATOM_64(OP, TEXT)                                                                   \
  if constexpr (kOp == Atom::OP) {                                                        \
    unsigned long long old;                                                               \
    asm volatile(TEXT " %0, [%1], %2;" : "=l"(old) : "l"(word), "l"(b) : "memory");        \
    return old;                                                                           \
  }
#define ATOM_16(OP, TEXT)                                                                                      \
  if constexpr (kOp == Atom::OP) {                                                                           \
    unsigned short old;                                                                                      \
    asm volatile(TEXT " %0, [%1], %2;" : "=h"(old) : "l"(word), "h"(static_cast<unsigned short>(b)) : "memory"); \
    return old;                                                                                              \
  }

template <Atom kOp>
__device__ unsigned long long atom_once(unsigned long long* word, unsigned long long b, unsigned long long c) {
  ATOM_32(add_u32, "atom.add.u32")
  ATOM_32(min_u32, "atom.min.u32")
  ATOM_32(min_s32, "atom.min.s32")
  ATOM_32(max_u32, "atom.relaxed.gpu.max.u32")
  ATOM_32(max_s32, "atom.max.acquire.gpu.s32")
  ATOM_32(inc, "atom.inc.u32")
  ATOM_32(dec, "atom.dec.u32")
  ATOM_32(and_b32, "atom.and.b32")
  ATOM_32(or_b32, "atom.release.cta.or.b32")
  ATOM_32(xor_b32, "atom.acq_rel.sys.xor.b32")
  ATOM_32(exch_b32, "atom.exch.b32")
  ATOM_32(add_f32, "atom.add.f32")
  ATOM_64(add_u64, "atom.add.u64")
  ATOM_64(min_s64, "atom.min.s64")
  ATOM_64(max_u64, "atom.max.u64")
  ATOM_64(exch_b64, "atom.exch.b64")
  ATOM_64(add_f64, "atom.add.f64")
  ATOM_16(add_f16, "atom.add.noftz.f16")
#if !defined(__CUDA_ARCH__) || __CUDA_ARCH__ >= 900
  ATOM_16(add_bf16, "atom.add.noftz.bf16")
#endif
  ATOM_32(add_f16x2, "atom.add.noftz.f16x2")
  if constexpr (kOp == Atom::cas_b32) {
    uint32_t old;
    asm volatile("atom.cas.b32 %0, [%1], %2, %3;"
                 : "=r"(old)
                 : "l"(word), "r"(static_cast<uint32_t>(b)), "r"(static_cast<uint32_t>(c))
                 : "memory");
    return old;
  }
  if constexpr (kOp == Atom::cas_b64) {
    unsigned long long old;
    asm volatile("atom.cas.b64 %0, [%1], %2, %3;" : "=l"(old) : "l"(word), "l"(b), "l"(c) : "memory");
    return old;
  }
  if constexpr (kOp == Atom::cas_b16) {
    unsigned short old;
    asm volatile("atom.cas.b16 %0, [%1], %2, %3;"
                 : "=h"(old)
                 : "l"(word), "h"(static_cast<unsigned short>(b)), "h"(static_cast<unsigned short>(c))
                 : "memory");
    return old;
  }
  return 0;
}

// result[0]: the old value atom returned, result[1]: the whole 8-byte word afterwards.
template <Atom kOp>
__global__ void atom_kernel(unsigned long long* global_word, bool in_shared, unsigned long long b, unsigned long long c,
                            unsigned long long* result) {
  __shared__ unsigned long long shared_word;
  shared_word = *global_word;
  unsigned long long* word = in_shared ? &shared_word : global_word;
  result[0] = atom_once<kOp>(word, b, c);
  result[1] = *word;
}

using AtomKernel = void (*)(unsigned long long*, bool, unsigned long long, unsigned long long, unsigned long long*);

TEST_F(PtxMemory, AtomicOperationsFollowTheirDefinitions) {
  constexpr uint64_t kHigh = 0xaaaaaaaa00000000ull;  // the untouched half of a 32-bit word
  struct Case {
    const char* name;
    AtomKernel kernel;
    bool in_shared;
    uint64_t word, b, c, after;  // the old value returned is the word's low bits before
    uint32_t bits;               // of the operation
    const char* arch = "80";     // atom.add.bf16 is sm_90's
  } cases[] = {
      {"add.u32 wraps", atom_kernel<Atom::add_u32>, false, kHigh | 0xffffffff, 2, 0, kHigh | 1, 32},
      {"min.u32", atom_kernel<Atom::min_u32>, false, kHigh | 0xffffffff, 1, 0, kHigh | 1, 32},
      {"min.s32: -1 < 1", atom_kernel<Atom::min_s32>, true, kHigh | 0xffffffff, 1, 0, kHigh | 0xffffffff, 32},
      {"max.u32", atom_kernel<Atom::max_u32>, false, kHigh | 0x80000000, 0x7fffffff, 0, kHigh | 0x80000000, 32},
      {"max.s32", atom_kernel<Atom::max_s32>, true, kHigh | 0x80000000, 0x7fffffff, 0, kHigh | 0x7fffffff, 32},
      {"inc at b", atom_kernel<Atom::inc>, false, kHigh | 5, 5, 0, kHigh | 0, 32},
      {"inc above b", atom_kernel<Atom::inc>, true, kHigh | 6, 5, 0, kHigh | 0, 32},
      {"inc below b", atom_kernel<Atom::inc>, false, kHigh | 4, 5, 0, kHigh | 5, 32},
      {"dec at 0", atom_kernel<Atom::dec>, false, kHigh | 0, 5, 0, kHigh | 5, 32},
      {"dec above b", atom_kernel<Atom::dec>, true, kHigh | 7, 5, 0, kHigh | 5, 32},
      {"dec", atom_kernel<Atom::dec>, false, kHigh | 3, 5, 0, kHigh | 2, 32},
      {"and", atom_kernel<Atom::and_b32>, false, kHigh | 0xf0f0f0f0, 0xff00ff00, 0, kHigh | 0xf000f000, 32},
      {"or", atom_kernel<Atom::or_b32>, true, kHigh | 0xf0f0f0f0, 0xff00ff00, 0, kHigh | 0xfff0fff0, 32},
      {"xor", atom_kernel<Atom::xor_b32>, false, kHigh | 0xf0f0f0f0, 0xff00ff00, 0, kHigh | 0x0ff00ff0, 32},
      {"exch.b32", atom_kernel<Atom::exch_b32>, true, kHigh | 1, 2, 0, kHigh | 2, 32},
      {"cas.b32 equal", atom_kernel<Atom::cas_b32>, false, kHigh | 7, 7, 9, kHigh | 9, 32},
      {"cas.b32 differs", atom_kernel<Atom::cas_b32>, true, kHigh | 7, 8, 9, kHigh | 7, 32},
      {"cas.b16 equal", atom_kernel<Atom::cas_b16>, false, 0xaaaaaaaaaaaa1234, 0x1234, 0xbeef, 0xaaaaaaaaaaaabeef, 16},
      {"cas.b16 differs", atom_kernel<Atom::cas_b16>, true, 0xaaaaaaaaaaaa1234, 0x1235, 0xbeef, 0xaaaaaaaaaaaa1234, 16},
      {"add.u64 wraps", atom_kernel<Atom::add_u64>, false, ~0ull, 1, 0, 0, 64},
      {"min.s64", atom_kernel<Atom::min_s64>, true, 5, static_cast<uint64_t>(-3), 0, static_cast<uint64_t>(-3), 64},
      {"max.u64", atom_kernel<Atom::max_u64>, false, 5, static_cast<uint64_t>(-3), 0, static_cast<uint64_t>(-3), 64},
      {"exch.b64", atom_kernel<Atom::exch_b64>, false, 1, 0x123456789abcdefull, 0, 0x123456789abcdefull, 64},
      {"cas.b64 equal", atom_kernel<Atom::cas_b64>, true, 1ull << 40, 1ull << 40, 3, 3, 64},
      {"cas.b64 differs", atom_kernel<Atom::cas_b64>, false, 1ull << 40, 1, 3, 1ull << 40, 64},
      // f32 rounds to nearest even: 1 + 2^-24 is a tie to 1, 1 + 3 * 2^-24 rounds up to 1 + 2^-22.
      {"add.f32 tie to even", atom_kernel<Atom::add_f32>, false, kHigh | 0x3f800000, 0x33800000, 0, kHigh | 0x3f800000, 32},
      {"add.f32 rounds up", atom_kernel<Atom::add_f32>, true, kHigh | 0x3f800000, 0x34400000, 0, kHigh | 0x3f800002, 32},
      // Global memory flushes subnormal inputs and results to zero; shared memory keeps them.
      {"add.f32 global: subnormal input", atom_kernel<Atom::add_f32>, false, kHigh | 0x00000001, 0, 0, kHigh | 0, 32},
      {"add.f32 shared: subnormal input", atom_kernel<Atom::add_f32>, true, kHigh | 0x00000001, 0, 0, kHigh | 1, 32},
      {"add.f32 global: FLT_MIN - tiny", atom_kernel<Atom::add_f32>, false, kHigh | 0x00800000, 0x80000001, 0,
       kHigh | 0x00800000, 32},
      {"add.f32 shared: FLT_MIN - tiny", atom_kernel<Atom::add_f32>, true, kHigh | 0x00800000, 0x80000001, 0,
       kHigh | 0x007fffff, 32},
      {"add.f32 global: subnormal result", atom_kernel<Atom::add_f32>, false, kHigh | 0x00800001, 0x80800000, 0,
       kHigh | 0, 32},
      {"add.f32 global: negative subnormal result", atom_kernel<Atom::add_f32>, false, kHigh | 0x80800001, 0x00800000, 0,
       kHigh | 0x80000000, 32},
      // A NaN result is the canonical NaN.
      {"add.f32 NaN", atom_kernel<Atom::add_f32>, false, kHigh | 0xffc00001, 0x3f800000, 0, kHigh | 0x7fffffff, 32},
      {"add.f64", atom_kernel<Atom::add_f64>, false, 0x3ff0000000000000, 0x3ca0000000000000, 0, 0x3ff0000000000000, 64},
      {"add.f64 subnormal", atom_kernel<Atom::add_f64>, false, 1, 1, 0, 2, 64},
      // f16 and bf16 with .noftz keep subnormals; 1 + half an ulp is a tie to 1.
      {"add.f16 subnormals", atom_kernel<Atom::add_f16>, false, 0xaaaaaaaaaaaa0001, 0x0001, 0, 0xaaaaaaaaaaaa0002, 16},
      {"add.f16 tie to even", atom_kernel<Atom::add_f16>, true, 0xaaaaaaaaaaaa3c00, 0x1000, 0, 0xaaaaaaaaaaaa3c00, 16},
      {"add.f16 rounds up", atom_kernel<Atom::add_f16>, false, 0xaaaaaaaaaaaa3c00, 0x1200, 0, 0xaaaaaaaaaaaa3c01, 16},
      {"add.f16 overflows", atom_kernel<Atom::add_f16>, false, 0xaaaaaaaaaaaa7bff, 0x7bff, 0, 0xaaaaaaaaaaaa7c00, 16},
      {"add.f16x2", atom_kernel<Atom::add_f16x2>, false, kHigh | 0x3c000001, 0x3c000001, 0, kHigh | 0x40000002, 32},
      {"add.bf16 tie to even", atom_kernel<Atom::add_bf16>, false, 0xaaaaaaaaaaaa3f80, 0x3b80, 0, 0xaaaaaaaaaaaa3f80, 16, "90"},
      {"add.bf16 rounds up", atom_kernel<Atom::add_bf16>, true, 0xaaaaaaaaaaaa3f80, 0x3bc0, 0, 0xaaaaaaaaaaaa3f81, 16, "90"},
      {"add.bf16 subnormals", atom_kernel<Atom::add_bf16>, false, 0xaaaaaaaaaaaa0001, 0x0001, 0, 0xaaaaaaaaaaaa0002, 16, "90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.in_shared ? " (shared)" : " (global)"));
    setenv("EMUCUDA_ARCH", c.arch, 1);
    Buffer<unsigned long long> word(1, c.word);
    Buffer<unsigned long long> result(2);
    c.kernel<<<1, 1>>>(word.get(), c.in_shared, c.b, c.c, result.get());
    ASSERT_EQ(finish(), cudaSuccess);
    std::vector<unsigned long long> got = result.read();
    const uint64_t mask = c.bits == 64 ? ~0ull : (1ull << c.bits) - 1;
    EXPECT_EQ(got[0], c.word & mask) << "old value";
    EXPECT_EQ(got[1], c.after) << std::hex << "word after: 0x" << got[1];
  }
}

struct Totals {
  uint32_t ticket, sum32, red_sum, max_u32, inc, dec, or_bits, xor_bits, and_bits, exch, cas_sum;
  int32_t max_s32, min_s32;
  unsigned long long sum64, max_u64, cas_sum64;
  float sum_f32;
  double sum_f64;
  __half2 sum_f16x2;
  __half sum_f16;
  __nv_bfloat16 sum_bf16;
};

constexpr uint32_t kMix = 2654435761u;

__device__ uint32_t signed_key(uint32_t i) { return i * 37 % 1001; }

// Every thread of the grid applies each operation once; the results do not depend on order.
__global__ void many_atomics(Totals* t, uint32_t* tickets, uint32_t* exchanged) {
  const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  tickets[i] = atomicAdd(&t->ticket, 1u);
  atomicAdd(&t->sum32, i * kMix);
  asm volatile("red.relaxed.gpu.global.add.u32 [%0], %1;" ::"l"(&t->red_sum), "r"(i) : "memory");
  atomicAdd(&t->sum64, static_cast<unsigned long long>(i) << 33);
  atomicMax(&t->max_u32, i * kMix);
  atomicMax(&t->max_s32, static_cast<int32_t>(signed_key(i)) - 500);
  atomicMin(&t->min_s32, static_cast<int32_t>(signed_key(i)) - 500);
  atomicMax(&t->max_u64, static_cast<unsigned long long>(i) * 0x9e3779b97f4a7c15ull);
  atomicInc(&t->inc, 9u);
  atomicDec(&t->dec, 9u);
  atomicOr(&t->or_bits, 1u << (i % 29));
  atomicXor(&t->xor_bits, i * kMix);
  atomicAnd(&t->and_bits, ~(1u << (i % 31)));
  exchanged[i] = atomicExch(&t->exch, i);
  uint32_t seen = 0, old;
  while ((old = atomicCAS(&t->cas_sum, seen, seen + i)) != seen) seen = old;
  unsigned long long seen64 = 0, old64;
  while ((old64 = atomicCAS(&t->cas_sum64, seen64, seen64 + i * 3ull)) != seen64) seen64 = old64;
  atomicAdd(&t->sum_f32, 0.25f * static_cast<float>(i % 8));
  atomicAdd(&t->sum_f64, 0.5 * i);
  atomicAdd(&t->sum_f16x2, __halves2half2(__float2half(1.0f), __float2half(3.0f)));
  atomicAdd(&t->sum_f16, __float2half(0.5f));
  atomicAdd(&t->sum_bf16, __float2bfloat16(1.0f));
}

// Adds `step` `times` in the 16-bit format, each sum rounded to nearest even by the toolkit's
// host conversions.
float repeated_half_sum(float step, uint32_t times) {
  float sum = 0;
  for (uint32_t k = 0; k < times; ++k) sum = __half2float(__float2half_rn(sum + step));
  return sum;
}
float repeated_bf16_sum(float step, uint32_t times) {
  float sum = 0;
  for (uint32_t k = 0; k < times; ++k) sum = __bfloat162float(__float2bfloat16_rn(sum + step));
  return sum;
}

TEST_F(PtxMemory, GlobalAtomicsFromManyThreads) {
  constexpr uint32_t kBlocks = 8, kThreads = 128, kN = kBlocks * kThreads;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " host threads");
    host_threads(threads);
    Totals init{};
    init.min_s32 = 1 << 30;
    init.max_s32 = -(1 << 30);
    init.dec = 3;
    init.and_bits = ~0u;
    init.exch = 0xdead;
    Buffer<Totals> totals(std::vector<Totals>{init});
    Buffer<uint32_t> tickets(kN);
    Buffer<uint32_t> exchanged(kN);
    many_atomics<<<kBlocks, kThreads>>>(totals.get(), tickets.get(), exchanged.get());
    ASSERT_EQ(finish(), cudaSuccess);
    const Totals got = totals.read()[0];

    Totals want = init;
    for (uint32_t i = 0; i < kN; ++i) {
      want.sum32 += i * kMix;
      want.sum64 += static_cast<unsigned long long>(i) << 33;
      want.max_u32 = std::max(want.max_u32, i * kMix);
      want.max_s32 = std::max(want.max_s32, static_cast<int32_t>(i * 37 % 1001) - 500);
      want.min_s32 = std::min(want.min_s32, static_cast<int32_t>(i * 37 % 1001) - 500);
      want.max_u64 = std::max(want.max_u64, static_cast<unsigned long long>(i) * 0x9e3779b97f4a7c15ull);
      want.inc = want.inc >= 9 ? 0 : want.inc + 1;
      want.dec = want.dec == 0 || want.dec > 9 ? 9 : want.dec - 1;
      want.or_bits |= 1u << (i % 29);
      want.xor_bits ^= i * kMix;
      want.and_bits &= ~(1u << (i % 31));
      want.cas_sum += i;
      want.cas_sum64 += i * 3ull;
    }
    EXPECT_EQ(got.ticket, kN);
    EXPECT_EQ(got.sum32, want.sum32);
    EXPECT_EQ(got.red_sum, kN * (kN - 1) / 2);
    EXPECT_EQ(got.sum64, want.sum64);
    EXPECT_EQ(got.max_u32, want.max_u32);
    EXPECT_EQ(got.max_s32, want.max_s32);
    EXPECT_EQ(got.min_s32, want.min_s32);
    EXPECT_EQ(got.max_u64, want.max_u64);
    EXPECT_EQ(got.inc, want.inc);
    EXPECT_EQ(got.dec, want.dec);
    EXPECT_EQ(got.or_bits, want.or_bits);
    EXPECT_EQ(got.xor_bits, want.xor_bits);
    EXPECT_EQ(got.and_bits, want.and_bits);
    EXPECT_EQ(got.cas_sum, want.cas_sum);
    EXPECT_EQ(got.cas_sum64, want.cas_sum64);
    EXPECT_EQ(got.sum_f32, 0.25f * 28 * (kN / 8));
    EXPECT_EQ(got.sum_f64, 0.5 * kN * (kN - 1) / 2);
    EXPECT_EQ(__low2float(got.sum_f16x2), repeated_half_sum(1.0f, kN));
    EXPECT_EQ(__high2float(got.sum_f16x2), repeated_half_sum(3.0f, kN));  // sticks where 3 is under half an ulp
    EXPECT_EQ(__half2float(got.sum_f16), repeated_half_sum(0.5f, kN));
    EXPECT_EQ(__bfloat162float(got.sum_bf16), repeated_bf16_sum(1.0f, kN));  // sticks at 256

    // Each ticket and each exchanged value is handed out once.
    std::vector<uint32_t> handed = tickets.read();
    std::sort(handed.begin(), handed.end());
    std::vector<uint32_t> all(kN);
    std::iota(all.begin(), all.end(), 0u);
    EXPECT_EQ(handed, all);
    std::vector<uint32_t> swapped = exchanged.read();
    swapped.push_back(got.exch);
    std::sort(swapped.begin(), swapped.end());
    all.push_back(0xdead);
    EXPECT_EQ(swapped, all);
  }
}

// A block's histogram of 16 bins (by red) and its maximum (by compare-and-swap) on shared memory.
__global__ void shared_histogram(const uint32_t* values, uint32_t* bins, uint32_t* maxima) {
  __shared__ uint32_t counts[16];
  __shared__ uint32_t top;
  const uint32_t v = values[blockIdx.x * blockDim.x + threadIdx.x];
  if (threadIdx.x < 16) counts[threadIdx.x] = 0;
  if (threadIdx.x == 0) top = 0;
  __syncthreads();
  const uint32_t bin = static_cast<uint32_t>(__cvta_generic_to_shared(&counts[v % 16]));
  asm volatile("red.shared.add.u32 [%0], 1;" ::"r"(bin) : "memory");
  uint32_t seen = 0, old;
  while ((old = atomicCAS(&top, seen, max(seen, v))) != seen) seen = old;
  __syncthreads();
  if (threadIdx.x < 16) bins[blockIdx.x * 16 + threadIdx.x] = counts[threadIdx.x];
  if (threadIdx.x == 0) maxima[blockIdx.x] = top;
}

TEST_F(PtxMemory, SharedAtomicsFromManyThreads) {
  constexpr uint32_t kBlocks = 4, kThreads = 256;
  std::vector<uint32_t> values(kBlocks * kThreads);
  for (uint32_t i = 0; i < values.size(); ++i) values[i] = (i * kMix) >> 7;
  Buffer<uint32_t> in(values);
  Buffer<uint32_t> bins(kBlocks * 16);
  Buffer<uint32_t> maxima(kBlocks);
  shared_histogram<<<kBlocks, kThreads>>>(in.get(), bins.get(), maxima.get());
  ASSERT_EQ(finish(), cudaSuccess);
  std::vector<uint32_t> want_bins(kBlocks * 16, 0), want_maxima(kBlocks, 0);
  for (uint32_t i = 0; i < values.size(); ++i) {
    ++want_bins[i / kThreads * 16 + values[i] % 16];
    want_maxima[i / kThreads] = std::max(want_maxima[i / kThreads], values[i]);
  }
  EXPECT_EQ(bins.read(), want_bins);
  EXPECT_EQ(maxima.read(), want_maxima);
}

// --- ordering between blocks ----------------------------------------------------------------

// Block b waits for block b - 1's flag (acquire), derives its row from that block's row and
// raises its own flag (release). Blocks start in grid order, so every wait ends.
template <bool kLibcu>
__global__ void relay(uint32_t* rows, uint32_t* flags) {
  const uint32_t b = blockIdx.x, t = threadIdx.x, n = blockDim.x;
  if (b > 0 && t == 0) {
    uint32_t ready = 0;
    while (ready == 0) {
      if constexpr (kLibcu) {
        ready = cuda::atomic_ref<uint32_t, cuda::thread_scope_device>(flags[b - 1]).load(cuda::memory_order_acquire);
      } else {
        asm volatile("ld.acquire.gpu.global.u32 %0, [%1];" : "=r"(ready) : "l"(flags + b - 1) : "memory");
      }
    }
  }
  __syncthreads();
  const uint32_t previous = b == 0 ? t : rows[(b - 1) * n + (t + 1) % n];
  rows[b * n + t] = previous * 3 + b;
  __syncthreads();
  if (t == 0) {
    if constexpr (kLibcu) {
      cuda::atomic_ref<uint32_t, cuda::thread_scope_device>(flags[b]).store(1, cuda::memory_order_release);
    } else {
      asm volatile("st.release.gpu.global.u32 [%0], %1;" ::"l"(flags + b), "r"(1u) : "memory");
    }
  }
}

TEST_F(PtxMemory, AcquireReleasePassesRowsBetweenBlocks) {
  constexpr uint32_t kBlocks = 12, kThreads = 64;
  std::vector<uint32_t> want(kBlocks * kThreads);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    for (uint32_t t = 0; t < kThreads; ++t) {
      const uint32_t previous = b == 0 ? t : want[(b - 1) * kThreads + (t + 1) % kThreads];
      want[b * kThreads + t] = previous * 3 + b;
    }
  }
  for (bool libcu : {false, true}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(libcu ? "cuda::atomic_ref" : "ld.acquire / st.release") + ", " +
                   std::to_string(threads) + " host threads");
      host_threads(threads);
      Buffer<uint32_t> rows(kBlocks * kThreads);
      Buffer<uint32_t> flags(kBlocks);
      if (libcu) {
        relay<true><<<kBlocks, kThreads>>>(rows.get(), flags.get());
      } else {
        relay<false><<<kBlocks, kThreads>>>(rows.get(), flags.get());
      }
      ASSERT_EQ(finish(), cudaSuccess);
      EXPECT_EQ(rows.read(), want);
    }
  }
}

// The last block to finish (by a ticket after a fence) sums every block's partial sum, read
// through volatile loads.
__global__ void last_block_sum(const uint32_t* values, volatile uint32_t* partials, uint32_t* count, uint32_t* total) {
  __shared__ uint32_t sum;
  __shared__ bool last;
  if (threadIdx.x == 0) sum = 0;
  __syncthreads();
  atomicAdd(&sum, values[blockIdx.x * blockDim.x + threadIdx.x]);
  __syncthreads();
  if (threadIdx.x == 0) {
    partials[blockIdx.x] = sum;
    __threadfence();
    last = atomicInc(count, gridDim.x - 1) == gridDim.x - 1;
  }
  __syncthreads();
  if (last && threadIdx.x == 0) {
    uint32_t all = 0;
    for (uint32_t b = 0; b < gridDim.x; ++b) all += partials[b];
    *total = all;
  }
}

TEST_F(PtxMemory, FenceAndTicketFindTheLastBlock) {
  constexpr uint32_t kBlocks = 16, kThreads = 64;
  std::vector<uint32_t> values(kBlocks * kThreads);
  for (uint32_t i = 0; i < values.size(); ++i) values[i] = i * kMix >> 12;
  const uint32_t want = std::accumulate(values.begin(), values.end(), 0u);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " host threads");
    host_threads(threads);
    Buffer<uint32_t> in(values);
    Buffer<uint32_t> partials(kBlocks);
    Buffer<uint32_t> count(1);
    Buffer<uint32_t> total(1);
    last_block_sum<<<kBlocks, kThreads>>>(in.get(), partials.get(), count.get(), total.get());
    ASSERT_EQ(finish(), cudaSuccess);
    EXPECT_EQ(total.read()[0], want);
    EXPECT_EQ(count.read()[0], 0u) << "atomicInc wraps to 0 after the last block";
  }
}

// --- decoding -------------------------------------------------------------------------------

namespace ptx = emucuda::ptx;

ptx::Operand reg(uint8_t bits) {
  ptx::Operand op;
  op.kind = ptx::Operand::Kind::reg;
  op.reg = 1;
  op.reg_bits = bits;
  return op;
}
ptx::Operand address() {
  ptx::Operand op;
  op.kind = ptx::Operand::Kind::addr;
  op.has_reg = true;
  op.reg = 2;
  op.reg_bits = 64;
  return op;
}
ptx::Operand immediate(uint64_t value) {
  ptx::Operand op;
  op.kind = ptx::Operand::Kind::imm;
  op.imm = value;
  return op;
}

// Decodes `opcode` with `operands` through the memory family's table.
bool decode(const std::string& opcode, const std::vector<ptx::Operand>& operands, std::string* why) {
  ptx::Tokens tokens;
  for (size_t start = 0; start <= opcode.size();) {
    const size_t dot = std::min(opcode.find('.', start), opcode.size());
    tokens.push_back(std::string_view(opcode).substr(start, dot - start));
    start = dot + 1;
  }
  ptx::Instruction in;
  in.opcode = opcode;
  for (const ptx::Operand& op : operands) in.operands[in.operand_count++] = op;
  const ptx::OpcodeTable table = ptx::memory_opcodes();
  for (size_t i = 0; i < table.size; ++i) {
    if (table.entries[i].name == tokens[0]) return table.entries[i].decode(tokens, in, why);
  }
  *why = "not in the memory family";
  return false;
}

TEST_F(PtxMemory, DecoderRefusesWhatItDoesNotImplement) {
  struct Case {
    const char* opcode;
    std::vector<ptx::Operand> operands;
    bool accepted;
  } cases[] = {
      {"ld.global.u32", {reg(32), address()}, true},
      {"ld.global.foo.u32", {reg(32), address()}, false},
      {"ld.global.u32.u32", {reg(32), address()}, false},
      {"ld.global.u32", {reg(16), address()}, false},  // a destination narrower than the type
      {"ld.global.v4.u32", {reg(32), address()}, false},  // a scalar for a vector
      {"ld.global.v4.u64", {reg(64), address()}, false},  // 256 bits
      {"ld.global.b128", {reg(64), address()}, false},
      {"ld.acquire.global.u32", {reg(32), address()}, false},  // no scope
      {"ld.global.gpu.u32", {reg(32), address()}, false},      // a scope without an order
      {"ld.release.gpu.global.u32", {reg(32), address()}, false},
      {"ld.shared.nc.u32", {reg(32), address()}, false},
      {"ld.global.L2::cache_hint.u32", {reg(32), address(), reg(64)}, true},
      {"ld.global.L2::cache_hint.u32", {reg(32), address()}, false},  // no cache-policy operand
      {"st.acquire.gpu.global.u32", {address(), reg(32)}, false},
      {"st.const.u32", {address(), reg(32)}, false},
      {"st.global.u32", {address(), immediate(5)}, true},
      {"atom.global.inc.s32", {reg(32), address(), reg(32)}, false},
      {"atom.global.add.f16", {reg(16), address(), reg(16)}, false},  // .noftz is required
      {"atom.global.add.noftz.f32", {reg(32), address(), reg(32)}, false},
      {"atom.local.add.u32", {reg(32), address(), reg(32)}, false},
      {"atom.global.cas.b32", {reg(32), address(), reg(32)}, false},  // no swap operand
      {"red.acquire.gpu.global.add.u32", {address(), reg(32)}, false},
      {"red.global.add.u32", {address(), reg(32)}, true},
      {"red.global.exch.b32", {address(), reg(32)}, false},
      {"cp.async.cg.shared.global", {address(), address(), immediate(8)}, false},  // .cg copies 16
      {"cp.async.ca.shared.global", {address(), address(), immediate(2)}, false},
      {"cp.async.bulk.shared::cluster.global", {address(), address(), immediate(16)}, false},
      {"cp.async.wait_group", {reg(32)}, false},
      {"cvta.shared.u32", {reg(32), reg(32)}, false},  // a generic address does not fit 32 bits
      {"cvta.to.shared.u32", {reg(32), reg(64)}, true},
      {"membar.foo", {}, false},
      {"fence.sc.gpu", {}, true},
      {"fence.acquire.gpu", {}, false},
      {"fence.proxy.async.shared::cta", {}, true},
      {"prefetch.global.L3", {address()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    std::string why;
    EXPECT_EQ(decode(c.opcode, c.operands, &why), c.accepted) << why;
    if (!c.accepted) EXPECT_NE(why.find(c.opcode), std::string::npos) << "the reason names the opcode: " << why;
  }
  std::string why;
  decode("ld.global.foo.u32", {reg(32), address()}, &why);
  EXPECT_NE(why.find(".foo"), std::string::npos) << why;
}

}  // namespace
