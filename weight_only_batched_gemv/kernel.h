// The batched GEMV kernels: `Batch` rows of fp16 activations times a weight-only quantized
// matrix, `kColumns` output columns per thread block.
//
// The k dimension is cut into slices of a few rows. Each thread takes every Threads-th slice
// and, for it, all columns of the block: the slice's activations are loaded once and serve
// every column. Weights are converted exactly to fp32 and multiplied and summed in fp32: an
// 8-bit weight times an activation of a real model's outlier channel (hundreds to thousands)
// leaves the fp16 range, in a product or in a sum of a few. The sums are reduced across the
// warp by shuffles, one 32-bit value per warp, row and column goes to the dynamic shared
// memory, and one thread per row and column adds the warps, scales and stores fp16.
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

/// The signed weights of one stored 32-bit word, exact in fp32, in logical element order.
template <WeightOnlyQuantType QType>
CUTLASS_DEVICE auto convert_word(uint32_t word) {
  using Element = typename WeightTraits<QType>::Element;
  static constexpr int kCount = 32 / WeightTraits<QType>::kBits;
  return cutlass::FastInterleavedAndBiasedNumericArrayConverter<float, Element, kCount>::convert(
      reinterpret_cast<cutlass::Array<Element, kCount> const&>(word));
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

  /// Rows 2p and 2p + 1 of batch row b in fp32.
  CUTLASS_DEVICE
  float2 wide(int b, int p) const { return __half22float2(pairs[b][p]); }

  /// The sum of the slice's activations of row `b`, for zero points.
  CUTLASS_DEVICE
  float sum(int b) const {
    float total = 0.f;
    CUTLASS_PRAGMA_UNROLL
    for (int p = 0; p < kPairs; ++p) {
      float2 const pair = wide(b, p);
      total += pair.x + pair.y;
    }
    return total;
  }
};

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
  static constexpr int kChunkRows = 64;
  static constexpr int kVectorBytes = 16;
  static constexpr int kWordsPerVector = kVectorBytes / 4;
  static constexpr int kSlicesPerChunk = kChunkRows / kSliceRows;
  static constexpr int kChunkBytes = kChunkRows * Traits::kInterleave * Traits::kBits / 8;
  /// Offset of one column's rows inside a chunk.
  static constexpr int kColumnBytes = kSlicesPerChunk * kVectorBytes;
  /// Row pairs per 32-bit word of weights.
  static constexpr int kPairsPerWord = 16 / Traits::kBits;

  /// Row pair of the slice that pair `i` of word `word` meets: the row permutation puts rows
  /// 2v, 2v + 1, 2v + 8, 2v + 9 (, 2v + 16, ...) into word v.
  static constexpr int activation_pair(int word, int i) { return word + kWordsPerVector * i; }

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

  /// Adds weight times activation over the slice to `sums`, per batch row and column. Word by
  /// word: word v of every column meets the same few activations, widened once for all of them.
  template <typename Activations>
  CUTLASS_DEVICE void multiply(Activations const& activations, float (&sums)[Batch][kColumns]) const {
    uint4 vectors[kColumns];
    CUTLASS_PRAGMA_UNROLL
    for (int c = 0; c < kColumns; ++c) {
      vectors[c] = load_streamed(next + (c / Traits::kInterleave) * group_bytes + (c % Traits::kInterleave) * kColumnBytes);
    }
    CUTLASS_PRAGMA_UNROLL
    for (int word = 0; word < kWordsPerVector; ++word) {
      float2 a[Batch][kPairsPerWord];
      CUTLASS_PRAGMA_UNROLL
      for (int b = 0; b < Batch; ++b) {
        CUTLASS_PRAGMA_UNROLL
        for (int i = 0; i < kPairsPerWord; ++i) {
          a[b][i] = activations.wide(b, activation_pair(word, i));
        }
      }
      CUTLASS_PRAGMA_UNROLL
      for (int c = 0; c < kColumns; ++c) {
        auto const w = convert_word<QType>(reinterpret_cast<uint32_t const*>(&vectors[c])[word]);
        CUTLASS_PRAGMA_UNROLL
        for (int b = 0; b < Batch; ++b) {
          CUTLASS_PRAGMA_UNROLL
          for (int i = 0; i < kPairsPerWord; ++i) {
            sums[b][c] = fmaf(w[2 * i], a[b][i].x, sums[b][c]);
            sums[b][c] = fmaf(w[2 * i + 1], a[b][i].y, sums[b][c]);
          }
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

  /// Columns 4q .. 4q + 3 of one row. Their word holds them in its low half when their first
  /// element index is a multiple of 8, else in its high half (4-bit); the shift brings the high
  /// half's four elements where the converter reads elements 0 to 3.
  CUTLASS_DEVICE
  cutlass::Array<float, 4> load_quad(int64_t first) const {
    if constexpr (Traits::kBits == 8) {
      return convert_word<QType>(__ldg(reinterpret_cast<const uint32_t*>(weight + first)));
    } else {
      uint32_t const word = __ldg(reinterpret_cast<const uint32_t*>(weight + (first / kWordElements) * 4)) >>
                            (first % kWordElements == 0 ? 0 : 8);
      auto const values = convert_word<QType>(word);
      cutlass::Array<float, 4> quad;
      CUTLASS_PRAGMA_UNROLL
      for (int c = 0; c < 4; ++c) {
        quad[c] = values[c];
      }
      return quad;
    }
  }

  /// Adds weight times activation over the slice to `sums`, row by row.
  template <typename Activations>
  CUTLASS_DEVICE void multiply(Activations const& activations, float (&sums)[Batch][kColumns]) const {
    CUTLASS_PRAGMA_UNROLL
    for (int p = 0; p < kSliceRows / 2; ++p) {
      float2 a[Batch];
      CUTLASS_PRAGMA_UNROLL
      for (int b = 0; b < Batch; ++b) {
        a[b] = activations.wide(b, p);
      }
      CUTLASS_PRAGMA_UNROLL
      for (int half = 0; half < 2; ++half) {
        CUTLASS_PRAGMA_UNROLL
        for (int q = 0; q < kQuads; ++q) {
          cutlass::Array<float, 4> const w = load_quad(element + (2 * p + half) * n + 4 * q);
          CUTLASS_PRAGMA_UNROLL
          for (int b = 0; b < Batch; ++b) {
            float const activation = half == 0 ? a[b].x : a[b].y;
            CUTLASS_PRAGMA_UNROLL
            for (int c = 0; c < 4; ++c) {
              sums[b][4 * q + c] = fmaf(w[c], activation, sums[b][4 * q + c]);
            }
          }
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
      if constexpr (kGroupWise) {
        float slice_sums[Batch][kColumns] = {};
        weights.multiply(activations, slice_sums);
        add_group(scales, scale_aux, activations, int64_t(row / kGroupSize) * n + column0, slice_sums, sums);
      } else {
        // One scale per column, applied to the whole sum when it is stored.
        weights.multiply(activations, sums);
      }
      weights.template advance<Threads>();
    }
  }

  /// Adds a slice's sums scaled by their group's scales, and the zero points times the
  /// slice's activation sums; `group_row` is the index of the block's first scale of the group.
  CUTLASS_DEVICE
  static void add_group(const T* scales, const T* scale_aux, Activations const& activations, int64_t group_row,
                        float const (&slice_sums)[Batch][kColumns], float (&sums)[Batch][kColumns]) {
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
