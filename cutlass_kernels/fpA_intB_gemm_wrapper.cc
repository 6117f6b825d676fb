/*
 * Offers the tensor-level operations for weight-only quantized GEMMs: quantizing host weights,
 * rearranging already quantized ones for the device, and multiplying FP16 inputs by INT8 weights.
 * Preparation runs on CPU tensors and spreads its work over PyTorch's intra-op threads, while the
 * products run on the stream of the input's device. Tensors are checked first, because everything
 * below works on raw pointers and 32-bit sizes. Weights have to be prepared for the device
 * generation that will later multiply them.
 */
#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <c10/util/Exception.h>
#include <cuda_fp16.h>
#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/parallel_for.h"
#include "torch-ext/device_context.h"
#include "torch-ext/torch_binding.h"
#include "utils/cuda_utils.h"
#include "utils/torch_utils.h"
#include "weight_only_batched_gemv/kernelLauncher.h"

namespace {

// The weight passes run on the intra-op pool, so torch.set_num_threads holds for them.
void run_on_intra_op_pool(size_t count, size_t grain, const kalzen::RangeBody& body) {
  // The body gets half-open index ranges. Capturing it by reference is fine because
  // at::parallel_for returns only after all ranges are done.
  at::parallel_for(0, static_cast<int64_t>(count), static_cast<int64_t>(grain),
                   [&](int64_t begin, int64_t end) { body(static_cast<size_t>(begin), static_cast<size_t>(end)); });
}

// The outputs are fresh memory, faulted in page by page as the threads first write them; on
// huge pages that is 512 times fewer faults. Only a hint: where it is refused nothing changes.
void advise_huge_pages(const at::Tensor& output) {
  constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(output.data_ptr());
  // Rounding the start up and the end down keeps the advice to whole 2 MiB pages inside the
  // tensor. A 6 MiB tensor starting at 3 MiB spans 3 to 9 MiB, so the range from 4 to 8 MiB is
  // advised.
  const uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t last = (begin + output.nbytes()) & ~(kHugePageBytes - 1);
  // A small tensor may contain no whole huge page, and `last` can even lie below `first`: 512 KiB
  // starting at 2.5 MiB gives 4 MiB and 2 MiB. The unsigned difference would then wrap to an
  // enormous length.
  if (last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

// T must be the element type of both `weight` and `scales`, since their pointers are reinterpreted
// without a dtype check. The page advice comes before the quantization because it helps only while
// the outputs are still untouched.
template <typename T>
void quantize_host_weight(const at::Tensor& processed, const at::Tensor& unprocessed, const at::Tensor& scales,
                          const at::Tensor& weight, const std::vector<size_t>& shape, kalzen::QuantType quant_type) {
  advise_huge_pages(processed);
  advise_huge_pages(unprocessed);
  // A named object, so that it lives until the function ends and covers the quantization call
  // below.
  const kalzen::ParallelRunnerScope on_intra_op_pool(run_on_intra_op_pool);
  kalzen::symmetric_quantize<T, T>(processed.data_ptr<int8_t>(), unprocessed.data_ptr<int8_t>(),
                                   reinterpret_cast<T*>(scales.data_ptr()),
                                   reinterpret_cast<const T*>(weight.const_data_ptr()), shape, quant_type);
}

}  // namespace

// Takes a k x n matrix, or a stack of them with the expert index first, and yields one scale per
// column and expert. The result is {processed, scales}, or {unprocessed, processed, scales} on
// request, so the position of the scales depends on the flag.
std::vector<at::Tensor> symmetric_quantize_last_axis_of_tensor(const at::Tensor& weight, c10::ScalarType quant_type,
                                                               bool return_unprocessed_quantized_tensor) {
  TORCH_CHECK(!weight.is_cuda(), "weight must be a CPU tensor");
  // The weight is read as one dense block through a raw pointer, so a transposed or sliced view
  // has to be made contiguous by the caller.
  TORCH_CHECK(weight.is_contiguous(), "weight must be contiguous");
  TORCH_CHECK(weight.numel() > 0, "weight should not be empty tensor");
  TORCH_CHECK(weight.dim() == 2 || weight.dim() == 3, "Invalid dim. The dim of weight should be 2 or 3");
  const c10::ScalarType weight_dtype = weight.scalar_type();
  TORCH_CHECK(weight_dtype == at::kHalf || weight_dtype == at::kFloat,
              "Invalid datatype. Weight must be FP16 or FP32");
  TORCH_CHECK(quant_type == at::kChar || quant_type == at::kQUInt4x2, "Must be int4 or int8 quantization");

  const kalzen::QuantType kz_quant_type = kalzen::get_kz_quant_type(quant_type);
  const bool has_experts = weight.dim() == 3;
  const int64_t experts = has_experts ? weight.size(0) : 1;
  const int64_t k = weight.size(-2);
  const int64_t n = weight.size(-1);
  // Rows are measured in bytes because the outputs are int8 tensors even for 4-bit weights: with n
  // = 4096, a row takes 4096 bytes at 8 bits and 4 * 4096 / 8 = 2048 at 4 bits.
  const int64_t bytes_per_row = kalzen::get_bits_in_quant_type(kz_quant_type) * n / 8;

  const at::TensorOptions host_int8 = at::TensorOptions().dtype(at::kChar).device(at::kCPU);
  const std::vector<int64_t> quantized_shape =
      has_experts ? std::vector<int64_t>{experts, k, bytes_per_row} : std::vector<int64_t>{k, bytes_per_row};
  const std::vector<int64_t> scales_shape = has_experts ? std::vector<int64_t>{experts, n} : std::vector<int64_t>{n};
  at::Tensor unprocessed = at::empty(quantized_shape, host_int8);
  at::Tensor processed = at::empty(quantized_shape, unprocessed.options());
  // The scales share the weight's dtype, which is what lets quantize_host_weight use a single T
  // for both.
  at::Tensor scales = at::empty(scales_shape, at::TensorOptions().dtype(weight_dtype).device(at::kCPU));

  // Every expert is quantized and rearranged into its own slice of the outputs.
  const std::vector<size_t> shape =
      has_experts ? std::vector<size_t>{static_cast<size_t>(experts), static_cast<size_t>(k), static_cast<size_t>(n)}
                  : std::vector<size_t>{static_cast<size_t>(k), static_cast<size_t>(n)};
  // The dtype check above admits only FP16 and FP32, so the else branch is exactly the FP32 case.
  if (weight_dtype == at::kHalf) {
    quantize_host_weight<__half>(processed, unprocessed, scales, weight, shape, kz_quant_type);
  } else {
    quantize_host_weight<float>(processed, unprocessed, scales, weight, shape, kz_quant_type);
  }

  if (return_unprocessed_quantized_tensor) {
    return {unprocessed, processed, scales};
  }
  return {processed, scales};
}

// Rearranges weights that are already quantized; source and result both stay on the CPU. The
// layout follows the device that is current during the call, so that should be of the generation
// the weights are meant for.
at::Tensor preprocess_weights_cuda(const at::Tensor& origin_weight, bool is_int4) {
  TORCH_CHECK(!origin_weight.is_cuda(), "origin_weight must be a CPU tensor");
  // The re-layout reads k x n values through raw pointers: only a contiguous int8 matrix,
  // or a stack of them, has them where it reads.
  TORCH_CHECK(origin_weight.is_contiguous(), "origin_weight must be contiguous");
  TORCH_CHECK(origin_weight.dim() == 2 || origin_weight.dim() == 3,
              "Invalid dim. The dim of origin_weight should be 2 or 3");
  TORCH_CHECK(origin_weight.scalar_type() == at::kChar, "Invalid datatype. origin_weight must be INT8");

  at::Tensor output = at::empty_like(origin_weight);
  const int64_t experts = origin_weight.dim() == 3 ? origin_weight.size(0) : 1;
  const size_t k = static_cast<size_t>(origin_weight.size(-2));
  const size_t n_bytes = static_cast<size_t>(origin_weight.size(-1));
  // The last dimension counts stored bytes. A 4-bit row of 2048 bytes holds two values in each, so
  // n is 4096.
  const size_t n = is_int4 ? 2 * n_bytes : n_bytes;
  const int sm_version = kalzen::query_sm_version();
  // The device decides before the size does: an empty stack on an unsupported device is refused too.
  kalzen::getLayoutDetailsForTransform(
      is_int4 ? kalzen::QuantType::PackedInt4WeightOnly : kalzen::QuantType::Int8WeightOnly, sm_version);

  // Uses stored bytes, not n: with k = 4096 and 2048 bytes per row, experts lie 8 MiB apart, and a
  // step of k * n would be twice too long for 4-bit weights.
  const size_t expert_bytes = k * n_bytes;
  const int8_t* source = origin_weight.const_data_ptr<int8_t>();
  int8_t* destination = output.data_ptr<int8_t>();
  advise_huge_pages(output);
  const kalzen::ParallelRunnerScope on_intra_op_pool(run_on_intra_op_pool);
  // Each expert is rearranged as a matrix of its own. An empty stack skips the loop and returns
  // the empty output.
  for (int64_t expert = 0; expert < experts; ++expert) {
    const size_t offset = static_cast<size_t>(expert) * expert_bytes;
    kalzen::preprocess_weights(destination + offset, source + offset, k, n, is_int4, sm_version);
  }
  return output;
}

namespace {

// The launch helpers narrow m, n and k to 32-bit integers, so this is the largest extent that
// survives the cast.
constexpr int64_t kMaxGemmSize = std::numeric_limits<int32_t>::max();

/// An operand beside `input`: its element type, a dense layout and `input`'s device.
void check_operand(const at::Tensor& operand, const at::Tensor& input, const char* name, at::ScalarType dtype,
                   const char* dtype_name) {
  TORCH_CHECK(operand.scalar_type() == dtype, "Invalid datatype. ", name, " must be ", dtype_name);
  TORCH_CHECK(operand.is_contiguous(), name, " must be contiguous");
  TORCH_CHECK(operand.device() == input.device(), name, " must be on the device of input");
}

/// The operand contract of both GEMM operators: the kernels read and write through raw
/// pointers within these extents. `input`'s device is the guarded one.
void check_gemm_operands(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale, int64_t m,
                         int64_t n, int64_t k) {
  // Comes first so that the products below are formed from bounded values: each stays under 2^62
  // and fits in 64 bits.
  TORCH_CHECK(m >= 0 && m <= kMaxGemmSize && n >= 0 && n <= kMaxGemmSize && k >= 0 && k <= kMaxGemmSize,
              "m, n and k must lie in [0, 2^31 - 1]");
  TORCH_CHECK(input.scalar_type() == at::kHalf, "Invalid datatype. input must be FP16");
  TORCH_CHECK(input.is_contiguous(), "input must be contiguous");
  // The input may be larger than needed, but weight and scale must match exactly.
  TORCH_CHECK(input.numel() >= m * k, "input must hold m x k values");
  check_operand(weight, input, "weight", at::kChar, "INT8");
  TORCH_CHECK(weight.numel() == k * n, "weight must hold k x n values");
  check_operand(scale, input, "scale", at::kHalf, "FP16");
  // Also catches 4-bit weights in w8_a16_gemm_forward_cuda, where n is the weight's last
  // dimension: 4096 columns packed into 2048 bytes would give n = 2048 against 4096 scales.
  TORCH_CHECK(scale.numel() == n, "scale must hold n values");
}

// Relies on check_gemm_operands having run, both for the narrowing casts and for the extents
// behind the pointers. `output` must already have room for m x n values.
void run_tiled_gemm(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale, at::Tensor& output,
                    int64_t m, int64_t n, int64_t k, cudaStream_t stream) {
  // No workspace: the operators' GEMMs never split K.
  kalzen::gemm_fp16_int(reinterpret_cast<const cutlass::half_t*>(input.const_data_ptr()),
                        reinterpret_cast<const unsigned char*>(weight.const_data_ptr()),
                        reinterpret_cast<const cutlass::half_t*>(scale.const_data_ptr()),
                        reinterpret_cast<cutlass::half_t*>(output.data_ptr()), static_cast<int>(m),
                        static_cast<int>(n), static_cast<int>(k), nullptr, 0, stream);
}

/// The tiled road's refusal of a generation without kernels: no weight can be prepared there.
constexpr char kArchUnsupportedMessage[] =
    "[KZ Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM";

/// One to four rows take the batched GEMV, with per-channel 8-bit weights. Its kernels read the
/// device-ready layout, which exists for 7.0 to 8.9 only.
void run_small_batch_gemv(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale,
                          at::Tensor& output, int64_t m, int64_t n, int64_t k, cudaStream_t stream) {
  const int sm_version = kalzen::query_sm_version();
  // The same range and message as the runner's architecture dispatch, so callers see one error
  // whichever path the row count selects.
  if (sm_version < 70 || sm_version >= 90) {
    throw std::runtime_error(kArchUnsupportedMessage);
  }
  // The fields are filled by position. Several neighbours are pointers to __half or null, so
  // swapping two of them could still compile; keep the order in step with the struct.
  const morvex::kernels::WeightOnlyParams params{
      reinterpret_cast<const uint8_t*>(weight.const_data_ptr()),
      reinterpret_cast<const __half*>(scale.const_data_ptr()),
      nullptr,
      reinterpret_cast<const __half*>(input.const_data_ptr()),
      nullptr,
      nullptr,
      reinterpret_cast<__half*>(output.data_ptr()),
      static_cast<int32_t>(m),
      static_cast<int32_t>(n),
      static_cast<int32_t>(k),
      0,
      static_cast<int32_t>(morvex::kernels::WeightOnlyQuantType::Int8b),
      static_cast<int32_t>(morvex::kernels::WeightOnlyType::PerChannel),
      morvex::kernels::kIdentityActivationCode,
      0};
  morvex::kernels::weight_only_batched_gemv_launcher(params, stream);
}

}  // namespace

// Allocates and returns the product, keeping the leading dimensions of the input. The device
// context comes first and lives to the end, because the version query and the launches depend on
// the input's device and stream.
at::Tensor w8_a16_gemm_forward_cuda(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale) {
  const kalzen::OperatorDeviceContext device_context(input);
  TORCH_CHECK(input.dim() == 2 || input.dim() == 3, "Invalid dim. The dim of input should be 2 or 3");
  // A 3-D input is treated as one tall matrix: {2, 3, 4096} gives m = 6 and k = 4096, and the
  // output is shaped {2, 3, n}.
  const int64_t m = input.dim() == 2 ? input.size(0) : input.size(0) * input.size(1);
  const int64_t k = input.size(-1);
  const int64_t n = weight.size(-1);
  check_gemm_operands(input, weight, scale, m, n, k);

  const std::vector<int64_t> output_shape =
      input.dim() == 2 ? std::vector<int64_t>{m, n} : std::vector<int64_t>{input.size(0), input.size(1), n};
  at::Tensor output = at::empty(output_shape, input.options().requires_grad(false));
  // Five rows or more take the tiled kernels, four or fewer the GEMV; m = 0 also goes to the GEMV
  // side.
  if (m > 4) {
    run_tiled_gemm(input, weight, scale, output, m, n, k, device_context.stream());
  } else {
    run_small_batch_gemv(input, weight, scale, output, m, n, k, device_context.stream());
  }
  return output;
}

// Writes into the caller's tensor and returns that same tensor. The sizes come from the caller
// rather than from the shapes, so they are checked against element counts, and the tiled kernels
// run for any m, even for four rows or fewer.
at::Tensor w8_a16_gemm_forward_cuda_(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale,
                                     at::Tensor& output, int64_t m, int64_t n, int64_t k) {
  const kalzen::OperatorDeviceContext device_context(input);
  check_gemm_operands(input, weight, scale, m, n, k);
  check_operand(output, input, "output", at::kHalf, "FP16");
  TORCH_CHECK(output.numel() >= m * n, "output must hold m x n values");
  run_tiled_gemm(input, weight, scale, output, m, n, k, device_context.stream());
  return output;
}

// Counts tiles of 32 x 128, the smallest block shape the dispatch offers and so the one that gives
// the most tiles. For m = 100 and n = 1000 that is 4 * 8 = 32 tiles and 32 * 28 = 896 bytes. k has
// no influence.
int getWorkspaceSize(int m, int n, int /*k*/) {
  // 64-bit products keep large sizes defined; the result is the 32-bit value.
  const int64_t tiles_m = (static_cast<int64_t>(m) + 31) / 32;
  const int64_t tiles_n = (static_cast<int64_t>(n) + 127) / 128;
  return static_cast<int>(tiles_m * tiles_n * 28);
}
