// Host implementation of the mixed-precision GEMM kernels for the emulated device.
//
// One call computes one thread block (x, y, z) as the device code does: the output tile (x, y)
// over the block's K slice z, reading the weights through the device-ready layout of the
// kernel's generation and converting them with the kernel's own converter, scaling them by the
// column's fp16 scale in fp16, accumulating fp16 x fp16 products in fp32, and finishing with the
// kernel's own epilogue functor. Slices of a split K take turns through the tile's semaphore
// word exactly as the device protocol does: slice z finds the word at z, adds the bias (z = 0)
// or the partial sum left in the output (z > 0), applies the activation only when it is the
// last (slices before the last write through the kernel's partial-sum operation), and leaves
// the word at z + 1, or at 0 after the last.
#pragma once

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cutlass/array.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/numeric_types.h"
#include "emucuda/kernel_registry.h"

#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace kalzen {
namespace emulated {

/// Where the device-ready layout of a generation keeps the weights of one column.
template <typename GemmKernel, typename LayoutB = typename GemmKernel::LayoutB>
struct WeightLayout;

/// Sm70: row-major k x n; a word holds the next E columns of one row.
template <typename GemmKernel>
struct WeightLayout<GemmKernel, cutlass::layout::RowMajor> {
  using ElementB = typename GemmKernel::ElementB;
  static int const kPerWord = 32 / cutlass::sizeof_bits<ElementB>::value;

  /// Element offset of the word holding (row, column), and the column's place in its output.
  static int64_t word_offset(int64_t ldb, int64_t row, int64_t column) { return row * ldb + column / kPerWord * kPerWord; }
  static int64_t row_of(int64_t row, int /* element */) { return row; }
  static int64_t column_of(int64_t column, int element) { return column / kPerWord * kPerWord + element; }
  /// Rows covered by one word.
  static int const kRowsPerWord = 1;
};

/// Sm75 and Sm80: column-major view with I columns interleaved per 64-row tile; inside a tile
/// rows are permuted in groups of 16 (int8) or 32 (int4) so that a word's converted elements
/// are the rows the tensor-core fragments need.
template <typename GemmKernel>
struct WeightLayout<GemmKernel, cutlass::layout::ColumnMajor> {
  using ElementB = typename GemmKernel::ElementB;
  static int const kPerWord = 32 / cutlass::sizeof_bits<ElementB>::value;
  static int const kInterleave = GemmKernel::kInterleave;
  static int const kTileRows = 64;
  static int const kGroupRows = 4 * kPerWord;
  static int const kRowsPerWord = kPerWord;

  /// The word holding rows `row` .. `row` + E - 1 (row a multiple of E) of `column`.
  static int64_t word_offset(int64_t ldb, int64_t row, int64_t column) {
    int64_t const tile = row / kTileRows;
    return column / kInterleave * ldb + tile * kTileRows * kInterleave + column % kInterleave * kTileRows +
           row % kTileRows;
  }
  /// The logical row of converted element `element` of the word at slot row `row`: slot t of
  /// a group holds row (t mod 2) + 2 floor(t / E) + 8 floor((t mod E) / 2).
  static int64_t row_of(int64_t row, int element) {
    int64_t const slot = row % kGroupRows + element;
    return row - row % kGroupRows + slot % 2 + 2 * (slot / kPerWord) + 8 * ((slot % kPerWord) / 2);
  }
  static int64_t column_of(int64_t column, int /* element */) { return column; }
};

/// Whether the current device runs the kernel's generation; elsewhere the body is empty.
template <typename GemmKernel>
bool runs_on_current_device() {
  int device = 0;
  int major = 0;
  int minor = 0;
  if (cudaGetDevice(&device) != cudaSuccess ||
      cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess ||
      cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device) != cudaSuccess) {
    return false;
  }
  using Range = cutlass::gemm::kernel::detail::KernelArchRange<typename GemmKernel::ArchTag>;
  int const arch = (major * 10 + minor) * 10;
  return arch >= Range::kBegin && arch < Range::kEnd;
}

template <typename GemmKernel>
class FpAIntBGemmBlock {
 public:
  using Params = typename GemmKernel::Params;
  using ElementB = typename GemmKernel::ElementB;
  using OutputOp = typename GemmKernel::OutputOp;
  using Layout = WeightLayout<GemmKernel>;
  using Converter = cutlass::FastInterleavedAndBiasedNumericArrayConverter<cutlass::half_t, ElementB, Layout::kPerWord>;
  static int const kTileM = GemmKernel::Mma::Shape::kM;
  static int const kTileN = GemmKernel::Mma::Shape::kN;
  static int const kCount = OutputOp::kCount;

  FpAIntBGemmBlock(Params const &params, dim3 block)
      : params_(params),
        tile_m_(int64_t(block.x)),
        tile_n_(int64_t(block.y)),
        slice_(int(block.z)),
        row_begin_(tile_m_ * kTileM),
        row_end_(std::min<int64_t>(params.problem_size.m(), row_begin_ + kTileM)),
        column_begin_(tile_n_ * kTileN),
        column_end_(std::min<int64_t>(params.problem_size.n(), column_begin_ + kTileN)),
        k_begin_(int64_t(slice_) * params.gemm_k_size),
        k_end_(std::min<int64_t>(params.problem_size.k(), k_begin_ + params.gemm_k_size)) {}

  void run() {
    if (tile_m_ >= params_.grid_tiled_shape.m() || tile_n_ >= params_.grid_tiled_shape.n()) {
      return;
    }
    std::vector<float> accumulators = multiply();
    epilogue(accumulators);
  }

 private:
  int64_t rows() const { return row_end_ - row_begin_; }
  int64_t columns() const { return column_end_ - column_begin_; }
  int64_t depth() const { return std::max<int64_t>(k_end_ - k_begin_, 0); }

  /// Dequantized weights of the block, depth() x columns(), as fp32 copies of fp16 values.
  std::vector<float> dequantized_weights() const {
    std::vector<float> weights(size_t(depth() * columns()));
    uint8_t const *base = reinterpret_cast<uint8_t const *>(params_.ref_B.data());
    int64_t const ldb = params_.ref_B.stride(0);
    cutlass::half_t const *scales = params_.ref_scale.data();
    for (int64_t column = column_begin_; column < column_end_; ++column) {
      for (int64_t row = k_begin_; row < k_end_; row += Layout::kRowsPerWord) {
        int64_t const offset = Layout::word_offset(ldb, row, column);
        typename Converter::source_type word;
        std::copy_n(base + offset * cutlass::sizeof_bits<ElementB>::value / 8, sizeof(word),
                    reinterpret_cast<uint8_t *>(&word));
        typename Converter::result_type const values = Converter::convert(word);
        for (int e = 0; e < Layout::kPerWord; ++e) {
          int64_t const r = Layout::row_of(row, e);
          int64_t const c = Layout::column_of(column, e);
          if (r < k_begin_ || r >= k_end_ || c < column_begin_ || c >= column_end_) {
            continue;
          }
          cutlass::half_t const w = values[e] * scales[c];
          weights[size_t((r - k_begin_) * columns() + (c - column_begin_))] = float(w);
        }
      }
    }
    return weights;
  }

  /// fp32 sums of fp16 x fp16 products over the slice, rows() x columns().
  std::vector<float> multiply() const {
    std::vector<float> const weights = dequantized_weights();
    std::vector<float> accumulators(size_t(rows() * columns()), 0.0f);
    cutlass::half_t const *a = params_.ref_A.data();
    int64_t const lda = params_.ref_A.stride(0);
    for (int64_t i = 0; i < rows(); ++i) {
      float *acc = &accumulators[size_t(i * columns())];
      for (int64_t l = 0; l < depth(); ++l) {
        float const a_il = float(a[(row_begin_ + i) * lda + k_begin_ + l]);
        float const *w = &weights[size_t(l * columns())];
        for (int64_t j = 0; j < columns(); ++j) {
          acc[j] += a_il * w[j];
        }
      }
    }
    return accumulators;
  }

  void epilogue(std::vector<float> const &accumulators) {
    bool const split = GemmKernel::kSplitKSerial && params_.grid_tiled_shape.k() > 1;
    bool const last = params_.grid_tiled_shape.k() == slice_ + 1;
    int *semaphore = params_.semaphore + (tile_m_ + tile_n_ * params_.grid_tiled_shape.m());
    if (split && *semaphore != slice_) {
      // The device would wait for this word forever.
      std::fprintf(stderr, "split-K semaphore of tile (%lld, %lld) holds %d: slice %d never proceeds\n",
                   static_cast<long long>(tile_m_), static_cast<long long>(tile_n_), *semaphore, slice_);
      std::abort();
    }
    if (split && !last) {
      using PartialSumOp = typename GemmKernel::PartialSumOp;
      typename PartialSumOp::type partial_op(PartialSumOp::params(params_.output_op));
      apply(partial_op, split, accumulators);
    } else {
      OutputOp output_op(params_.output_op);
      apply(output_op, split, accumulators);
    }
    if (split) {
      *semaphore = last ? 0 : slice_ + 1;
    }
  }

  /// Applies the output operation of this slice to every 8-column fragment of the tile. Later
  /// slices of a split K read the partial sum the earlier ones left in the output.
  template <typename Op>
  void apply(Op &op, bool split, std::vector<float> const &accumulators) const {
    if (split) {
      op.set_k_partition(slice_, params_.grid_tiled_shape.k());
    }
    auto const &source_ref = (split && slice_ > 0) ? params_.ref_D : params_.ref_C;
    bool const read_source = op.is_source_needed();
    cutlass::half_t *d = params_.ref_D.data();
    int64_t const ldd = params_.ref_D.stride(0);
    for (int64_t i = 0; i < rows(); ++i) {
      int64_t const row = row_begin_ + i;
      for (int64_t j = 0; j < columns(); j += kCount) {
        int64_t const column = column_begin_ + j;
        typename Op::FragmentAccumulator acc;
        for (int e = 0; e < kCount; ++e) {
          acc[e] = accumulators[size_t(i * columns() + j + e)];
        }
        typename Op::FragmentOutput out;
        if (read_source) {
          typename Op::FragmentOutput source;
          std::copy_n(source_ref.data() + row * source_ref.stride(0) + column, kCount, source.data());
          out = op(acc, source);
        } else {
          out = op(acc);
        }
        std::copy_n(out.data(), kCount, d + row * ldd + column);
      }
    }
  }

  Params const &params_;
  int64_t const tile_m_;
  int64_t const tile_n_;
  int const slice_;
  int64_t const row_begin_;
  int64_t const row_end_;
  int64_t const column_begin_;
  int64_t const column_end_;
  int64_t const k_begin_;
  int64_t const k_end_;
};

/// The host implementation registered for `cutlass::Kernel2<GemmKernel>`.
template <typename GemmKernel>
void fpA_intB_gemm_host(emucuda::BlockContext const &ctx, typename GemmKernel::Params const &params) {
  if (!runs_on_current_device<GemmKernel>()) {
    return;
  }
  FpAIntBGemmBlock<GemmKernel>(params, dim3(ctx.block_idx.x, ctx.block_idx.y, ctx.block_idx.z)).run();
}

}  // namespace emulated
}  // namespace kalzen
