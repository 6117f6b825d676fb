// The batched GEMV kernels: `Batch` rows of fp16 activations times a weight-only quantized
// matrix, `kColumns` output columns per thread block.
//
// The k dimension is cut into slices of a few rows. Each thread takes every Threads-th slice
// and, for it, all columns of the block: the slice's activations are loaded once and serve
// every column. Weights are converted by the interleaved converter of the tiled GEMM and
// multiplied in fp16x2 runs of a few products, each run added into an fp32 sum. The sums are
// reduced across the warp by shuffles, one 32-bit value per warp, row and column goes to the
// dynamic shared memory, and one thread per row and column adds the warps and stores fp16.
#pragma once

#include <cuda_fp16.h>

#include <cstdint>
#include <type_traits>

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/numeric_types.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"
#include "weight_only_batched_gemv/common.h"

namespace morvex {
namespace kernels {
namespace detail {

/// What a weight width stores.
template <WeightOnlyQuantType QType>
struct WeightTraits;

template <>
struct WeightTraits<WeightOnlyQuantType::Int8b> {
  using Element = uint8_t;
  static constexpr int kBits = 8;
  /// Columns the device-ready layout merges into one stored column (7.5 to 8.9).
  static constexpr int kInterleave = 2;
};

template <>
struct WeightTraits<WeightOnlyQuantType::Int4b> {
  using Element = cutlass::uint4b_t;
  static constexpr int kBits = 4;
  static constexpr int kInterleave = 4;
};

/// Products each fp16 lane accumulates before the run is added into fp32: short enough that
/// the fp16 partial sums keep the accuracy of the tiled GEMM. Products of 4-bit weights are at
/// most 8 times an activation, so their runs may be twice as long as those of 8-bit weights.
template <int Bits>
static constexpr int kPairsPerRun = Bits == 4 ? 16 : 8;

/// The two lanes of an fp16 pair added in fp32.
CUTLASS_DEVICE float sum_of_halves(__half2 pair) {
  float low, high;
  asm("{.reg .f16 low, high;\n"
      " mov.b32 {low, high}, %2;\n"
      " cvt.f32.f16 %0, low;\n"
      " cvt.f32.f16 %1, high;}\n"
      : "=f"(low), "=f"(high)
      : "r"(reinterpret_cast<uint32_t const&>(pair)));
  return low + high;
}

/// The weight stream is read once: 16-byte loads that do not linger in L1.
CUTLASS_DEVICE uint4 load_streamed(const uint8_t* address) { return __ldcs(reinterpret_cast<const uint4*>(address)); }

/// Activations, scales and auxiliary inputs are read by every block: cached loads.
CUTLASS_DEVICE uint4 load_cached(const __half* address) { return __ldg(reinterpret_cast<const uint4*>(address)); }

/// `Count` consecutive fp16 values, 16-byte aligned when `Count` is a multiple of 8.
template <int Count>
CUTLASS_DEVICE void load_halves(const __half* address, __half (&values)[Count]) {
  static_assert(Count % 4 == 0, "Whole 8-byte groups of fp16 values");
  if constexpr (Count % 8 == 0) {
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < Count / 8; ++i) {
      *reinterpret_cast<uint4*>(&values[8 * i]) = load_cached(address + 8 * i);
    }
  } else {
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < Count / 4; ++i) {
      *reinterpret_cast<uint2*>(&values[4 * i]) = __ldg(reinterpret_cast<const uint2*>(address + 4 * i));
    }
  }
}

/// The activations of one slice of rows for every batch row, as fp16 pairs in row order,
/// already multiplied by the per-k activation scale when there is one.
template <int Rows, int Batch, bool HasInputAux>
struct ActivationSlice {
  static constexpr int kPairs = Rows / 2;
  alignas(16) __half2 pairs[Batch][kPairs];

  CUTLASS_DEVICE
  void load(const __half* input, const __half* input_aux, int k, int row) {
    CUTLASS_PRAGMA_UNROLL
    for (int b = 0; b < Batch; ++b) {
      load_halves(input + b * k + row, reinterpret_cast<__half(&)[Rows]>(pairs[b]));
    }
    if constexpr (HasInputAux) {
      alignas(16) __half2 aux[kPairs];
      load_halves(input_aux + row, reinterpret_cast<__half(&)[Rows]>(aux));
      CUTLASS_PRAGMA_UNROLL
      for (int b = 0; b < Batch; ++b) {
        CUTLASS_PRAGMA_UNROLL
        for (int p = 0; p < kPairs; ++p) {
          pairs[b][p] = __hmul2(pairs[b][p], aux[p]);
        }
      }
    }
  }

  /// The sum of the slice's activations of row `b`, for zero points: runs of 8 pairs.
  CUTLASS_DEVICE
  float sum(int b) const {
    static constexpr int kRun = 8;
    static_assert(kPairs % kRun == 0, "Whole runs");
    float total;
    CUTLASS_PRAGMA_UNROLL
    for (int run = 0; run < kPairs; run += kRun) {
      __half2 partial = pairs[b][run];
      CUTLASS_PRAGMA_UNROLL
      for (int p = run + 1; p < run + kRun; ++p) {
        partial = __hadd2(partial, pairs[b][p]);
      }
      total = run == 0 ? sum_of_halves(partial) : total + sum_of_halves(partial);
    }
    return total;
  }
};

/// The signed weights of one 16-byte vector as fp16 pairs in the converter's order.
template <WeightOnlyQuantType QType>
CUTLASS_DEVICE void convert_vector(uint4 const& vector, __half2 (&pairs)[64 / WeightTraits<QType>::kBits]) {
  using Element = typename WeightTraits<QType>::Element;
  static constexpr int kCount = 128 / WeightTraits<QType>::kBits;
  using Converter = cutlass::FastInterleavedAndBiasedNumericArrayConverter<cutlass::half_t, Element, kCount>;
  auto const result = Converter::convert(reinterpret_cast<cutlass::Array<Element, kCount> const&>(vector));
  static_assert(sizeof(result) == sizeof(pairs), "One fp16 pair per two converted weights");
  CUTLASS_PRAGMA_UNROLL
  for (int p = 0; p < kCount / 2; ++p) {
    pairs[p] = reinterpret_cast<__half2 const*>(&result)[p];
  }
}

/// The device-ready layout of 7.5 to 8.9 (also read on 9.0, which has no preparation of its
/// own): each group of kInterleave columns is one stored column of k x kInterleave values in
/// chunks of 64 rows; inside a chunk each column holds its 64 rows contiguously, permuted in
/// groups of one 16-byte vector. A slice is the rows of one vector, read for every column.
template <WeightOnlyQuantType QType, int ColumnGroupsPerBlock, int Batch>
struct InterleavedWeights {
  using Traits = WeightTraits<QType>;
  static constexpr int kColumns = ColumnGroupsPerBlock * Traits::kInterleave;
  /// Rows of one column in one 16-byte vector: 16 (8-bit) or 32 (4-bit).
  static constexpr int kSliceRows = 128 / Traits::kBits;
  static constexpr int kPairs = kSliceRows / 2;
  static constexpr int kChunkRows = 64;
  static constexpr int kVectorBytes = 16;
  static constexpr int kSlicesPerChunk = kChunkRows / kSliceRows;
  static constexpr int kChunkBytes = kChunkRows * Traits::kInterleave * Traits::kBits / 8;
  /// Offset of one column's rows inside a chunk.
  static constexpr int kColumnBytes = kSlicesPerChunk * kVectorBytes;
  /// fp16 pairs per 32-bit word of converted weights.
  static constexpr int kPairsPerWord = 16 / Traits::kBits;
  static constexpr int kRun = kPairsPerRun<Traits::kBits>;
  static_assert(kPairs % kRun == 0, "Runs cover whole vectors");

  /// Activation pair (rows 2q, 2q + 1 of the slice) that converted weight pair `p` meets: the
  /// row permutation puts rows 2v, 2v + 1, 2v + 8, 2v + 9 (, 2v + 16, ...) into word v.
  static constexpr int activation_pair(int p) { return p / kPairsPerWord + 4 * (p % kPairsPerWord); }

  const uint8_t* next;
  int64_t group_bytes;

  /// The first slice of thread `slice`: slices advance by `Threads`, a multiple of a chunk's.
  CUTLASS_DEVICE
  InterleavedWeights(const uint8_t* weight, int /*n*/, int k, int slice) {
    group_bytes = int64_t(k) * Traits::kInterleave * Traits::kBits / 8;
    next = weight + int64_t(blockIdx.x) * ColumnGroupsPerBlock * group_bytes +
           (slice / kSlicesPerChunk) * kChunkBytes + (slice % kSlicesPerChunk) * kVectorBytes;
  }

  template <int Threads>
  CUTLASS_DEVICE void advance() {
    static_assert(Threads % kSlicesPerChunk == 0, "Every thread stays on its place in the chunk");
    next += (Threads / kSlicesPerChunk) * kChunkBytes;
  }

  /// Unscaled sums of weight times activation over the slice, per batch row and column.
  template <typename Activations>
  CUTLASS_DEVICE void multiply(Activations const& activations, float (&sums)[Batch][kColumns]) const {
    CUTLASS_PRAGMA_UNROLL
    for (int g = 0; g < ColumnGroupsPerBlock; ++g) {
      uint4 vectors[Traits::kInterleave];
      CUTLASS_PRAGMA_UNROLL
      for (int j = 0; j < Traits::kInterleave; ++j) {
        vectors[j] = load_streamed(next + g * group_bytes + j * kColumnBytes);
      }
      CUTLASS_PRAGMA_UNROLL
      for (int j = 0; j < Traits::kInterleave; ++j) {
        __half2 weights[kPairs];
        convert_vector<QType>(vectors[j], weights);
        CUTLASS_PRAGMA_UNROLL
        for (int b = 0; b < Batch; ++b) {
          float total;
          CUTLASS_PRAGMA_UNROLL
          for (int run = 0; run < kPairs; run += kRun) {
            __half2 partial = __hmul2(weights[run], activations.pairs[b][activation_pair(run)]);
            CUTLASS_PRAGMA_UNROLL
            for (int p = run + 1; p < run + kRun; ++p) {
              partial = __hfma2(weights[p], activations.pairs[b][activation_pair(p)], partial);
            }
            total = run == 0 ? sum_of_halves(partial) : total + sum_of_halves(partial);
          }
          sums[b][g * Traits::kInterleave + j] = total;
        }
      }
    }
  }
};

/// The device-ready layout of 7.0 to 7.4: the k x n matrix row-major, every 32-bit word
/// reordered inside. A block's columns are read four at a time, one word (8-bit) or half a
/// word (4-bit) per row, for a slice of 16 rows.
template <WeightOnlyQuantType QType, int ColumnGroupsPerBlock, int Batch>
struct RowMajorWeights {
  using Traits = WeightTraits<QType>;
  static constexpr int kColumns = ColumnGroupsPerBlock * Traits::kInterleave;
  static constexpr int kSliceRows = 16;
  static constexpr int kQuads = kColumns / 4;
  static constexpr int kWordElements = 32 / Traits::kBits;
  /// Rows per run: each lane of a pair is one column.
  static constexpr int kRun = kPairsPerRun<8>;
  static_assert(kSliceRows % kRun == 0, "Runs cover whole slices");

  /// Element index of the first row's first column of the next slice.
  int64_t element;
  int64_t n;
  const uint8_t* weight;

  CUTLASS_DEVICE
  RowMajorWeights(const uint8_t* weight_, int n_, int /*k*/, int slice)
      : element(int64_t(slice) * kSliceRows * n_ + int64_t(blockIdx.x) * kColumns), n(n_), weight(weight_) {}

  template <int Threads>
  CUTLASS_DEVICE void advance() {
    element += int64_t(Threads) * kSliceRows * n;
  }

  /// Columns 4q .. 4q + 3 of one row as two fp16 pairs. Their word holds them in its low half
  /// when their first element index is a multiple of 8, else in its high half (4-bit).
  CUTLASS_DEVICE
  void load_quad(int64_t first, __half2 (&pairs)[2]) const {
    if constexpr (Traits::kBits == 8) {
      uint32_t const word = __ldg(reinterpret_cast<const uint32_t*>(weight + first));
      auto const values = cutlass::FastInterleavedAndBiasedNumericArrayConverter<cutlass::half_t, uint8_t, 4>::convert(
          reinterpret_cast<cutlass::Array<uint8_t, 4> const&>(word));
      pairs[0] = reinterpret_cast<__half2 const*>(&values)[0];
      pairs[1] = reinterpret_cast<__half2 const*>(&values)[1];
    } else {
      uint32_t const word = __ldg(reinterpret_cast<const uint32_t*>(weight + (first / kWordElements) * 4)) >>
                            (first % kWordElements == 0 ? 0 : 8);
      auto const values =
          cutlass::FastInterleavedAndBiasedNumericArrayConverter<cutlass::half_t, cutlass::uint4b_t, 8>::convert(
              reinterpret_cast<cutlass::Array<cutlass::uint4b_t, 8> const&>(word));
      pairs[0] = reinterpret_cast<__half2 const*>(&values)[0];
      pairs[1] = reinterpret_cast<__half2 const*>(&values)[1];
    }
  }

  template <typename Activations>
  CUTLASS_DEVICE void multiply(Activations const& activations, float (&sums)[Batch][kColumns]) const {
    CUTLASS_PRAGMA_UNROLL
    for (int q = 0; q < kQuads; ++q) {
      float totals[Batch][4] = {};
      CUTLASS_PRAGMA_UNROLL
      for (int run = 0; run < kSliceRows; run += kRun) {
        __half2 partial[Batch][2];
        CUTLASS_PRAGMA_UNROLL
        for (int i = run; i < run + kRun; ++i) {
          __half2 weights[2];
          load_quad(element + i * n + 4 * q, weights);
          CUTLASS_PRAGMA_UNROLL
          for (int b = 0; b < Batch; ++b) {
            __half2 const pair = activations.pairs[b][i / 2];
            __half2 const activation = i % 2 == 0 ? __low2half2(pair) : __high2half2(pair);
            CUTLASS_PRAGMA_UNROLL
            for (int h = 0; h < 2; ++h) {
              partial[b][h] = i == run ? __hmul2(weights[h], activation)
                                       : __hfma2(weights[h], activation, partial[b][h]);
            }
          }
        }
        CUTLASS_PRAGMA_UNROLL
        for (int b = 0; b < Batch; ++b) {
          CUTLASS_PRAGMA_UNROLL
          for (int h = 0; h < 2; ++h) {
            float2 const wide = __half22float2(partial[b][h]);
            totals[b][2 * h] += wide.x;
            totals[b][2 * h + 1] += wide.y;
          }
        }
      }
      CUTLASS_PRAGMA_UNROLL
      for (int b = 0; b < Batch; ++b) {
        CUTLASS_PRAGMA_UNROLL
        for (int c = 0; c < 4; ++c) {
          sums[b][4 * q + c] = totals[b][c];
        }
      }
    }
  }
};

/// The layout a unit's device code reads: 7.0 code (or a build's stand-in for it) the row-major one.
#if defined(KZ_DEVICE_CODE_FOR_SM70) || (defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 750)
template <WeightOnlyQuantType QType, int ColumnGroupsPerBlock, int Batch>
using DeviceWeights = RowMajorWeights<QType, ColumnGroupsPerBlock, Batch>;
#else
template <WeightOnlyQuantType QType, int ColumnGroupsPerBlock, int Batch>
using DeviceWeights = InterleavedWeights<QType, ColumnGroupsPerBlock, Batch>;
#endif

/// Sums `kValues` values of every lane over the warp by recursive halving: at each step a lane
/// keeps half of its values and receives the partner's partial sums of that half, while the
/// count is even; the rest is summed by plain butterfly steps. Afterwards each lane holds
/// kHeld sums, from index `base` on; the lanes whose plain-step bits are clear write them.
template <int kValues, int kOffset = 16>
struct WarpReduce {
  static constexpr bool kHalves = kValues % 2 == 0;
  using Next = WarpReduce<kHalves ? kValues / 2 : kValues, kOffset / 2>;
  static constexpr int kHeld = Next::kHeld;
  /// Lane bits of the plain steps: lanes differing only there hold the same sums.
  static constexpr int kPlainLanes = (kHalves ? 0 : kOffset) | Next::kPlainLanes;

  CUTLASS_DEVICE
  static void run(float* values, int lane, int& base) {
    if constexpr (kHalves) {
      constexpr int kHalf = kValues / 2;
      bool const upper = (lane & kOffset) != 0;
      CUTLASS_PRAGMA_UNROLL
      for (int i = 0; i < kHalf; ++i) {
        float const send = upper ? values[i] : values[i + kHalf];
        float const keep = upper ? values[i + kHalf] : values[i];
        values[i] = keep + __shfl_xor_sync(0xFFFFFFFFu, send, kOffset);
      }
      base += upper ? kHalf : 0;
    } else {
      CUTLASS_PRAGMA_UNROLL
      for (int i = 0; i < kValues; ++i) {
        values[i] += __shfl_xor_sync(0xFFFFFFFFu, values[i], kOffset);
      }
    }
    Next::run(values, lane, base);
  }
};

template <int kValues>
struct WarpReduce<kValues, 0> {
  static constexpr int kHeld = kValues;
  static constexpr int kPlainLanes = 0;

  CUTLASS_DEVICE
  static void run(float* /*values*/, int /*lane*/, int& /*base*/) {}
};

}  // namespace detail

/// One launch: `Batch` rows of outputs for the block's kColumns columns.
template <
    /// Element of activations, scales and outputs
    typename T,
    /// Weight width
    WeightOnlyQuantType QType,
    /// Scale granularity: WeightOnlyPerChannel or WeightOnlyGroupWise<G>
    typename ScaleTag,
    /// Applied to every fp32 result before rounding
    typename Activation,
    /// Group-wise zero points: w = q * scale + zero
    bool HasScaleAux,
    /// A per-column term added to every output row
    bool HasOutputAux,
    /// A per-k activation scale
    bool HasInputAux,
    /// Column groups of the interleaved layout per block
    int ColumnGroupsPerBlock,
    /// Activation rows
    int Batch,
    /// Threads per block
    int Threads>
struct WeightOnlyBatchedGemv {
  static_assert(std::is_same<T, __half>::value, "Only fp16 activations are built");
  static_assert(Threads % 32 == 0, "Whole warps");
  static_assert(!HasScaleAux || ScaleTag::kGroupSize > 0, "Zero points belong to group-wise scales");

  using Weights = detail::DeviceWeights<QType, ColumnGroupsPerBlock, Batch>;
  static constexpr int kColumns = Weights::kColumns;
  static constexpr int kWarps = Threads / 32;
  static constexpr int kSums = Batch * kColumns;
  static constexpr int kGroupSize = ScaleTag::kGroupSize;
  static constexpr bool kGroupWise = kGroupSize > 0;
  static_assert(!kGroupWise || kGroupSize % Weights::kSliceRows == 0, "A slice lies in one scale group");

  using Activations = detail::ActivationSlice<Weights::kSliceRows, Batch, HasInputAux>;
  using Reduce = detail::WarpReduce<kSums>;

  CUTLASS_DEVICE
  static void run(const uint8_t* weight, const T* scales, const T* scale_aux, const T* input, const T* input_aux,
                  const T* output_aux, T* output, int n, int k, float* warp_sums) {
    int const column0 = blockIdx.x * kColumns;
    float sums[Batch][kColumns] = {};
    accumulate(weight, scales, scale_aux, input, input_aux, n, k, column0, sums);

    // Warps past the last slice hold only zeros: they neither reduce nor write.
    int const slices = k / Weights::kSliceRows;
    int const warp = threadIdx.x / 32;
    if (warp * 32 < slices) {
      int const lane = threadIdx.x % 32;
      int base = 0;
      Reduce::run(&sums[0][0], lane, base);
      if ((lane & Reduce::kPlainLanes) == 0) {
        CUTLASS_PRAGMA_UNROLL
        for (int i = 0; i < Reduce::kHeld; ++i) {
          warp_sums[warp * kSums + base + i] = (&sums[0][0])[i];
        }
      }
    }
    __syncthreads();
    if (threadIdx.x < kSums) {
      store(scales, output_aux, output, n, column0, (slices + 31) / 32, warp_sums);
    }
  }

 private:
  CUTLASS_DEVICE
  static void accumulate(const uint8_t* weight, const T* scales, const T* scale_aux, const T* input,
                         const T* input_aux, int n, int k, int column0, float (&sums)[Batch][kColumns]) {
    int const slices = k / Weights::kSliceRows;
    Weights weights(weight, n, k, threadIdx.x);
    for (int slice = threadIdx.x; slice < slices; slice += Threads) {
      int const row = slice * Weights::kSliceRows;
      Activations activations;
      activations.load(input, input_aux, k, row);
      float slice_sums[Batch][kColumns];
      weights.multiply(activations, slice_sums);
      weights.template advance<Threads>();
      if constexpr (kGroupWise) {
        int64_t const group_row = int64_t(row / kGroupSize) * n + column0;
        __half group_scales[kColumns];
        detail::load_halves(scales + group_row, group_scales);
        CUTLASS_PRAGMA_UNROLL
        for (int b = 0; b < Batch; ++b) {
          CUTLASS_PRAGMA_UNROLL
          for (int c = 0; c < kColumns; ++c) {
            sums[b][c] = fmaf(slice_sums[b][c], __half2float(group_scales[c]), sums[b][c]);
          }
        }
        if constexpr (HasScaleAux) {
          __half zeros[kColumns];
          detail::load_halves(scale_aux + group_row, zeros);
          CUTLASS_PRAGMA_UNROLL
          for (int b = 0; b < Batch; ++b) {
            float const activation_sum = activations.sum(b);
            CUTLASS_PRAGMA_UNROLL
            for (int c = 0; c < kColumns; ++c) {
              sums[b][c] = fmaf(activation_sum, __half2float(zeros[c]), sums[b][c]);
            }
          }
        }
      } else {
        CUTLASS_PRAGMA_UNROLL
        for (int b = 0; b < Batch; ++b) {
          CUTLASS_PRAGMA_UNROLL
          for (int c = 0; c < kColumns; ++c) {
            sums[b][c] += slice_sums[b][c];
          }
        }
      }
    }
  }

  /// Thread `b * kColumns + c` adds the sums of row b, column c of the warps that had slices
  /// and stores the result.
  CUTLASS_DEVICE
  static void store(const T* scales, const T* output_aux, T* output, int n, int column0, int busy_warps,
                    const float* warp_sums) {
    int const b = threadIdx.x / kColumns;
    int const column = column0 + threadIdx.x % kColumns;
    float total = 0.f;
    CUTLASS_PRAGMA_UNROLL
    for (int w = 0; w < kWarps; ++w) {
      if (w < busy_warps) {
        total += warp_sums[w * kSums + threadIdx.x];
      }
    }
    if constexpr (!kGroupWise) {
      total *= __half2float(scales[column]);
    }
    if constexpr (HasOutputAux) {
      total += __half2float(output_aux[column]);
    }
    output[int64_t(b) * n + column] = __float2half_rn(Activation()(total));
  }
};

/// The kernel entry: nine arguments, no launch bounds, the warps' sums in dynamic shared memory.
template <typename T, WeightOnlyQuantType QType, typename ScaleTag, typename Activation, bool HasScaleAux,
          bool HasOutputAux, bool HasInputAux, int ColumnGroupsPerBlock, int Batch, int Threads>
__global__ void weight_only_batched_gemv_wrapper(const uint8_t* weight, const T* scales, const T* scale_aux,
                                                 const T* input, const T* input_aux, const T* output_aux, T* output,
                                                 int n, int k) {
  extern __shared__ float warp_sums[];
  WeightOnlyBatchedGemv<T, QType, ScaleTag, Activation, HasScaleAux, HasOutputAux, HasInputAux,
                        ColumnGroupsPerBlock, Batch, Threads>::run(weight, scales, scale_aux, input, input_aux,
                                                                   output_aux, output, n, k, warp_sums);
}

}  // namespace kernels
}  // namespace morvex
