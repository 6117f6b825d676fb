// The batched GEMV's dispatch and launchers, seen through the emulated device's launches with
// kernel execution off: every route's kernel, grid, block, shared memory and parameter block,
// every refusal with its text and the order of the tests, and the launch status check.
#include <cxxabi.h>
#include <emucuda/control.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/error_of.h"
#include "weight_only_batched_gemv/kernelLauncher.h"

namespace morvex {
namespace kernels {
namespace {

using testing_errors::error_of;

/// Kernels validated but not run, every launch recorded; the default device afterwards.
class RecordedLaunches : public testing::Test {
 protected:
  // The reset comes first, so that the two switches set after it are not undone by it and no state
  // from an earlier test reaches this one.
  void SetUp() override {
    emucuda::reset();
    emucuda::set_kernel_execution(false);
    emucuda::record_launches(true);
  }
  // The variable is dropped before the reset and for every test of the fixture, so a test that
  // sets it and ends early does not leave its device choice to the next one.
  void TearDown() override {
    unsetenv("EMUCUDA_ARCH");
    emucuda::reset();
  }
};

/// Distinct fake device addresses: the kernels are not run, only their arguments are seen.
template <typename T>
const T* fake(uintptr_t address) {
  // The result must not be dereferenced on the host: the number is just a recognisable value to
  // look for again in the parameter block.
  return reinterpret_cast<const T*>(address);
}

// Builds a request that passes every check when the four arguments do. The initializer is
// positional, so its order must follow the fields of WeightOnlyParams; several neighbours are
// int32_t, and a swap would compile. The nulls are the optional operands scale_aux, input_aux and
// output_aux. The addresses are multiples of 16, and 4096 is a multiple of 64 and of every
// columns-per-block count used here (4, 8 and 16). The closing 2 and 0 are the accepted activation
// and act_dtype.
WeightOnlyParams request(int32_t weight_only_type, int32_t quant_type, int32_t m, int32_t group_size = 0) {
  return WeightOnlyParams{fake<uint8_t>(0x10000),
                          fake<__half>(0x20000),
                          nullptr,
                          fake<__half>(0x40000),
                          nullptr,
                          nullptr,
                          const_cast<__half*>(fake<__half>(0x70000)),
                          m,
                          4096,
                          4096,
                          group_size,
                          quant_type,
                          weight_only_type,
                          2,
                          0};
}

/// The template arguments of a recorded GEMV kernel, as the demangler writes them.
std::string kernel_arguments(const std::string& mangled) {
  // The demangler returns a malloc'ed buffer, hence std::free as the deleter. On failure it
  // returns null and a nonzero status, so status is tested before a string is built from the
  // pointer.
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  if (status != 0) {
    return "not demangled: " + mangled;
  }
  const std::string name = demangled.get();
  const std::string head = "morvex::kernels::weight_only_batched_gemv_wrapper<";
  const size_t begin = name.find(head);
  // Searching from the back finds the end of the template argument list, where the parameter list
  // opens. Inner brackets do not match: the one closing WeightOnlyGroupWise<64> is followed by a
  // comma, and the parenthesis of the enum cast is preceded by a space.
  const size_t end = name.rfind(">(");
  if (begin == std::string::npos || end == std::string::npos) {
    return "not a GEMV kernel: " + name;
  }
  // For an int8 per-channel kernel this leaves text such as "__half,
  // (morvex::kernels::WeightOnlyQuantType)1, ..., 2, 3, 256", without the outer brackets. The two
  // failure texts above cannot equal an expected list, so they show up in the failed comparison.
  return name.substr(begin + head.size(), end - begin - head.size());
}

template <typename T>
T parameter_at(const std::vector<unsigned char>& block, size_t offset) {
  // Copying the bytes avoids reading a T through a pointer into a byte vector. There is no bounds
  // check: offset plus sizeof(T) must stay within the block.
  T value;
  std::memcpy(&value, block.data() + offset, sizeof(T));
  return value;
}

/// One route as the design's tables give it: the request and the kernel it must launch.
struct Route {
  int32_t weight_only_type;
  int32_t quant_type;
  int32_t m;
  // Zero on the per-channel routes, whose kernels carry no group size in their scale tag.
  int32_t group_size;
  bool scale_aux;
  bool output_aux;
  bool input_aux;
  // Expected kernel.
  int32_t column_groups;
  // Both the block's x extent and the last template argument of the kernel.
  int32_t threads;
};

// Names the failing route in the trace, since one test loops over all of them; the flags print as
// 0 or 1.
std::string describe(const Route& route) {
  return "weight_only_type=" + std::to_string(route.weight_only_type) + " quant_type=" +
         std::to_string(route.quant_type) + " m=" + std::to_string(route.m) + " group_size=" +
         std::to_string(route.group_size) + " scale_aux=" + std::to_string(route.scale_aux) +
         " output_aux=" + std::to_string(route.output_aux) + " input_aux=" + std::to_string(route.input_aux);
}

/// Tables 1 and 2 of the design, each launcher with and without input_aux: all 144 kernels.
std::vector<Route> all_routes() {
  struct Shape {
    int32_t column_groups;
    int32_t threads;
  };
  // Indexed by quant_type, then by m - 1: int4 with m = 4 takes {4, 256}, int8 with m = 1 takes
  // {2, 256}.
  const Shape per_channel[2][4] = {{{1, 192}, {2, 128}, {2, 256}, {4, 256}},   // Int4b
                                   {{2, 256}, {2, 256}, {2, 256}, {2, 256}}};  // Int8b
  // Indexed by m - 1 alone, because both quant types share the group-wise shapes.
  const Shape group_wise[4] = {{2, 256}, {2, 256}, {2, 128}, {2, 128}};
  std::vector<Route> routes;
  // Two quant types, four values of m and two input_aux states make 16 rounds. Each adds one
  // per-channel route and 2 * 2 * 2 = 8 group-wise ones, so 16 * 9 = 144.
  for (int32_t quant_type : {0, 1}) {
    for (int32_t m = 1; m <= 4; ++m) {
      for (bool input_aux : {false, true}) {
        const Shape shape = per_channel[quant_type][m - 1];
        // scale_aux and output_aux stay false here: they select kernels on the group-wise road
        // alone.
        routes.push_back({0, quant_type, m, 0, false, false, input_aux, shape.column_groups, shape.threads});
        for (int32_t group_size : {64, 128}) {
          for (bool scale_aux : {false, true}) {
            for (bool output_aux : {false, true}) {
              const Shape grouped = group_wise[m - 1];
              routes.push_back({1, quant_type, m, group_size, scale_aux, output_aux, input_aux, grouped.column_groups,
                                grouped.threads});
            }
          }
        }
      }
    }
  }
  return routes;
}

TEST_F(RecordedLaunches, EveryRouteLaunchesItsKernelWithItsGeometryAndArguments) {
  const std::vector<Route> routes = all_routes();
  // Catches a lost or doubled loop in the table builder, which the checks below would not notice.
  ASSERT_EQ(routes.size(), 144u);
  for (const Route& route : routes) {
    SCOPED_TRACE(describe(route));
    WeightOnlyParams params = request(route.weight_only_type, route.quant_type, route.m, route.group_size);
    // Whether an optional pointer is null is what selects the kernel's flag, so each flag of the
    // route becomes either a distinct address or null.
    params.scale_aux = route.scale_aux ? fake<__half>(0x30000) : nullptr;
    params.input_aux = route.input_aux ? fake<__half>(0x50000) : nullptr;
    params.output_aux = route.output_aux ? fake<__half>(0x60000) : nullptr;
    weight_only_batched_gemv_launcher(params, nullptr);

    // Taking the launches must also empty the record, or the second route would find two launches
    // and fail the size check.
    const std::vector<emucuda::LaunchRecord> launches = emucuda::take_launches();
    ASSERT_EQ(launches.size(), 1u);
    const emucuda::LaunchRecord& launch = launches[0];
    // A column group is 4 columns for int4 and 2 for int8. Two groups therefore give 8 columns per
    // block for int4 and 4 for int8.
    const int32_t columns = route.column_groups * (route.quant_type == 0 ? 4 : 2);
    const std::string scale_tag =
        route.weight_only_type == 0 ? "morvex::kernels::WeightOnlyPerChannel"
                                    : "morvex::kernels::WeightOnlyGroupWise<" + std::to_string(route.group_size) + ">";
    auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
    // The demangler writes the enum argument as a cast and the flags as true or false. The flags
    // run scale_aux, output_aux, input_aux, while the parameter block below holds input_aux before
    // output_aux.
    EXPECT_EQ(kernel_arguments(launch.kernel),
              "__half, (morvex::kernels::WeightOnlyQuantType)" + std::to_string(route.quant_type) + ", " + scale_tag +
                  ", morvex::kernels::IdentityActivation, " + flag(route.scale_aux) + ", " +
                  flag(route.output_aux) + ", " + flag(route.input_aux) + ", " +
                  std::to_string(route.column_groups) + ", " + std::to_string(route.m) + ", " +
                  std::to_string(route.threads));
    // One block per tile of columns: int4 per channel with m = 4 has 16 columns, so 4096 / 16 =
    // 256 blocks.
    EXPECT_EQ(launch.grid.x, static_cast<unsigned>(4096 / columns));
    EXPECT_EQ(launch.grid.y, 1u);
    EXPECT_EQ(launch.grid.z, 1u);
    EXPECT_EQ(launch.block.x, static_cast<unsigned>(route.threads));
    EXPECT_EQ(launch.block.y, 1u);
    // Four bytes for each of the m inputs, each column and each warp of 32 threads. Int4 per
    // channel with m = 1 gives 4 * 1 * 4 * 192 / 32 = 96 bytes.
    EXPECT_EQ(launch.dynamic_smem, static_cast<size_t>(4 * route.m * columns * route.threads / 32));

    // Seven 8-byte pointers and two 4-byte integers: 7 * 8 + 2 * 4 = 64. This must be an assertion
    // that stops the test, as the reads below do not check their bounds. m is absent because it is
    // a template argument.
    ASSERT_EQ(launch.params.size(), 64u);
    EXPECT_EQ(parameter_at<uintptr_t>(launch.params, 0), 0x10000u);
    EXPECT_EQ(parameter_at<uintptr_t>(launch.params, 8), 0x20000u);
    EXPECT_EQ(parameter_at<uintptr_t>(launch.params, 16), route.scale_aux ? 0x30000u : 0u);
    EXPECT_EQ(parameter_at<uintptr_t>(launch.params, 24), 0x40000u);
    EXPECT_EQ(parameter_at<uintptr_t>(launch.params, 32), route.input_aux ? 0x50000u : 0u);
    EXPECT_EQ(parameter_at<uintptr_t>(launch.params, 40), route.output_aux ? 0x60000u : 0u);
    EXPECT_EQ(parameter_at<uintptr_t>(launch.params, 48), 0x70000u);
    EXPECT_EQ(parameter_at<int32_t>(launch.params, 56), 4096);
    EXPECT_EQ(parameter_at<int32_t>(launch.params, 60), 4096);
  }
}

/// Fields the per-channel road does not read change nothing, and its pointers pass as they are.
TEST_F(RecordedLaunches, PerChannelRoutesIgnoreGroupSizeActivationAndTheGroupWiseInputs) {
  // Group size 7 and activation 0 would both be refused on the group-wise road, so a launch here
  // shows that the per-channel road tests neither.
  WeightOnlyParams params = request(0, 1, 3, 7);
  params.activation = 0;
  params.scale_aux = fake<__half>(0x30000);
  params.output_aux = fake<__half>(0x60000);
  weight_only_batched_gemv_launcher(params, nullptr);
  const std::vector<emucuda::LaunchRecord> launches = emucuda::take_launches();
  ASSERT_EQ(launches.size(), 1u);
  // The flags stay false although scale_aux and output_aux are set; the pointers still arrive at
  // offsets 16 and 40, as checked next.
  EXPECT_EQ(kernel_arguments(launches[0].kernel),
            "__half, (morvex::kernels::WeightOnlyQuantType)1, morvex::kernels::WeightOnlyPerChannel, "
            "morvex::kernels::IdentityActivation, false, false, false, 2, 3, 256");
  EXPECT_EQ(parameter_at<uintptr_t>(launches[0].params, 16), 0x30000u);
  EXPECT_EQ(parameter_at<uintptr_t>(launches[0].params, 40), 0x60000u);
}

/// k = 0 is a multiple of the tile: the launch writes sums over no rows.
TEST_F(RecordedLaunches, AnEmptyReductionIsLaunched) {
  WeightOnlyParams params = request(0, 1, 1);
  // k differs from n here: n must be positive, so n = 0 is refused in the table below, while k
  // needs only to divide by 64.
  params.k = 0;
  weight_only_batched_gemv_launcher(params, nullptr);
  EXPECT_EQ(emucuda::take_launches().size(), 1u);
}

// One refused request: change turns a blank record into the request, and message is the complete
// text expected from the launcher.
struct Refusal {
  const char* name;
  std::function<void(WeightOnlyParams&)> change;
  const char* message;
};

// Despite the wording, this text also answers m = 0 and m = -1, as the rows below show.
constexpr char kBatchSize[] = "Weight only cuda kernel only supported bs <= 4";
constexpr char kGroupSize[] = "Only support groupwise weight only for gs=64/128";
// Shared by both roads, but tested at different points: before m per channel, after m and
// group_size group-wise.
constexpr char kQuantType[] = "Unknown QuantType";
constexpr char kActivation[] = "Use unsupported activation";
constexpr char kWeightOnlyType[] = "Unknown WeightOnlyType";
constexpr char kActDtype[] = "Only support act_dtype 0 (fp16)";
constexpr char kK[] = "Weight only cuda kernel only supported k as a multiple of 64";

// The returned change replaces the whole record, so inside all() it has to come first. Capturing
// by value keeps the arguments alive after this function returns.
auto per_channel(int32_t quant_type, int32_t m) {
  return [=](WeightOnlyParams& p) { p = request(0, quant_type, m); };
}

// The default activation 2 is the accepted one; rows about another field leave it alone, and rows
// about test order pass 0 to add a second error.
auto group_wise(int32_t quant_type, int32_t m, int32_t group_size, int32_t activation = 2) {
  return [=](WeightOnlyParams& p) {
    p = request(1, quant_type, m, group_size);
    p.activation = activation;
  };
}

// The comma fold runs the changes from left to right. all(per_channel(1, 0), edit) first builds
// the request and then edits it; the other way round the edit would be overwritten.
template <typename... Changes>
std::function<void(WeightOnlyParams&)> all(Changes... changes) {
  return [=](WeightOnlyParams& p) { (changes(p), ...); };
}

// In the order the dispatch reads the fields: weight_only_type; per channel quant_type, m;
// group-wise m, group_size, quant_type, activation; then the launcher's act_dtype, n and k.
const Refusal kRefusals[] = {
    {"weight_only_type 2 even with m 0", all(per_channel(1, 0), [](WeightOnlyParams& p) { p.weight_only_type = 2; }),
     kWeightOnlyType},
    {"weight_only_type -1", all(per_channel(1, 1), [](WeightOnlyParams& p) { p.weight_only_type = -1; }),
     kWeightOnlyType},
    {"per-channel quant_type 2 before m 0", per_channel(2, 0), kQuantType},
    {"per-channel quant_type 2 before m 9", per_channel(2, 9), kQuantType},
    {"per-channel quant_type -1", per_channel(-1, 1), kQuantType},
    {"per-channel m 0", per_channel(1, 0), kBatchSize},
    {"per-channel m 5", per_channel(0, 5), kBatchSize},
    {"per-channel m -1", per_channel(1, -1), kBatchSize},
    {"group-wise m 7 before group size 32", group_wise(1, 7, 32), kBatchSize},
    {"group-wise m 0", group_wise(0, 0, 64), kBatchSize},
    {"group size 32 before activation 0", group_wise(1, 2, 32, 0), kGroupSize},
    {"group size 0", group_wise(0, 1, 0), kGroupSize},
    {"group-wise quant_type 2 before activation 0", group_wise(2, 1, 64, 0), kQuantType},
    {"group-wise activation 0", group_wise(1, 4, 128, 0), kActivation},
    {"activation before act_dtype",
     all(group_wise(1, 1, 64, 0), [](WeightOnlyParams& p) { p.act_dtype = 1; }), kActivation},
    {"group-wise act_dtype 1", all(group_wise(0, 3, 128), [](WeightOnlyParams& p) { p.act_dtype = 1; }), kActDtype},
    {"per-channel act_dtype 1 before n 3",
     all(per_channel(1, 1), [](WeightOnlyParams& p) {
       // Both fields are wrong and the act_dtype text is expected, which pins that test ahead of
       // the one on n.
       p.act_dtype = 1;
       p.n = 3;
     }),
     kActDtype},
    {"n 0", all(per_channel(1, 1), [](WeightOnlyParams& p) { p.n = 0; }),
     "Weight only cuda kernel only supported n as a positive multiple of 4"},
    {"n -8", all(per_channel(1, 2), [](WeightOnlyParams& p) { p.n = -8; }),
     "Weight only cuda kernel only supported n as a positive multiple of 4"},
    {"n 6 with 4 columns per block", all(per_channel(1, 4), [](WeightOnlyParams& p) { p.n = 6; }),
     "Weight only cuda kernel only supported n as a positive multiple of 4"},
    {"n 4 with 8 columns per block", all(group_wise(0, 1, 64), [](WeightOnlyParams& p) { p.n = 4; }),
     "Weight only cuda kernel only supported n as a positive multiple of 8"},
    {"n 4104 with 16 columns per block", all(per_channel(0, 4), [](WeightOnlyParams& p) { p.n = 4104; }),
     "Weight only cuda kernel only supported n as a positive multiple of 16"},
    {"n before k", all(per_channel(1, 1), [](WeightOnlyParams& p) {
       // 2 is no multiple of the 4 columns and 3 none of 64; the text about n must win.
       p.n = 2;
       p.k = 3;
     }),
     "Weight only cuda kernel only supported n as a positive multiple of 4"},
    {"k 100", all(per_channel(1, 1), [](WeightOnlyParams& p) { p.k = 100; }), kK},
    {"k 32", all(group_wise(0, 2, 64), [](WeightOnlyParams& p) { p.k = 32; }), kK},
    {"k -64", all(per_channel(0, 3), [](WeightOnlyParams& p) { p.k = -64; }), kK},
    // Then every operand the kernel reads or writes: the input, then the others in the record's
    // order.
    {"k before alignment", all(per_channel(1, 1), [](WeightOnlyParams& p) {
       // The input address is 2 bytes off as well, so the expected text about k shows that
       // alignment is tested last.
       p.k = 100;
       p.input = fake<__half>(0x40002);
     }),
     kK},
    {"input 2 bytes past 16", all(per_channel(1, 1), [](WeightOnlyParams& p) { p.input = fake<__half>(0x40002); }),
     "Weight only cuda kernel only supported input aligned to 16 bytes"},
    {"input before weight", all(per_channel(0, 2), [](WeightOnlyParams& p) {
       // weight precedes input in the parameter block, yet the input is tested first. With both
       // misaligned, the text must name the input.
       p.input = fake<__half>(0x40008);
       p.weight = fake<uint8_t>(0x10001);
     }),
     "Weight only cuda kernel only supported input aligned to 16 bytes"},
    {"weight 4 bytes past 16", all(per_channel(1, 3), [](WeightOnlyParams& p) { p.weight = fake<uint8_t>(0x10004); }),
     "Weight only cuda kernel only supported weight aligned to 16 bytes"},
    {"weight 8 bytes past 16", all(group_wise(0, 1, 64), [](WeightOnlyParams& p) { p.weight = fake<uint8_t>(0x10008); }),
     "Weight only cuda kernel only supported weight aligned to 16 bytes"},
    {"per-channel scales of odd address", all(per_channel(1, 1), [](WeightOnlyParams& p) { p.scales = fake<__half>(0x20001); }),
     "Weight only cuda kernel only supported scales aligned to 2 bytes"},
    {"int8 group-wise scales read 4 at a time", all(group_wise(1, 1, 64), [](WeightOnlyParams& p) {
       // Four 2-byte scales make an 8-byte read, and 0x20004 is a multiple of 4 but not of 8.
       p.scales = fake<__half>(0x20004);
     }),
     "Weight only cuda kernel only supported scales aligned to 8 bytes"},
    {"int4 group-wise scales read 8 at a time", all(group_wise(0, 3, 128), [](WeightOnlyParams& p) {
       // Eight 2-byte scales make a 16-byte read. This address is a multiple of 8, which int4
       // refuses here and int8 accepts in the test on element-wise operands.
       p.scales = fake<__half>(0x20008);
     }),
     "Weight only cuda kernel only supported scales aligned to 16 bytes"},
    {"zero points read as the scales", all(group_wise(0, 2, 64), [](WeightOnlyParams& p) {
       // For int4, scale_aux needs the same 16 bytes as the scales, and 0x30008 is a multiple of 8
       // only.
       p.scale_aux = fake<__half>(0x30008);
     }),
     "Weight only cuda kernel only supported scale_aux aligned to 16 bytes"},
    {"input_aux on the per-channel road", all(per_channel(1, 4), [](WeightOnlyParams& p) {
       // Unlike scale_aux and output_aux, input_aux is read by per-channel kernels too, so its
       // alignment is tested on this road.
       p.input_aux = fake<__half>(0x50004);
     }),
     "Weight only cuda kernel only supported input_aux aligned to 16 bytes"},
    {"input_aux 8 bytes past 16", all(group_wise(1, 2, 128), [](WeightOnlyParams& p) {
       // The 16 bytes hold for int8 as well, where the scales need just 8.
       p.input_aux = fake<__half>(0x50008);
     }),
     "Weight only cuda kernel only supported input_aux aligned to 16 bytes"},
    {"group-wise output_aux", all(group_wise(1, 4, 128), [](WeightOnlyParams& p) {
       // An odd address splits a 2-byte element. The per-channel road accepts this same address,
       // because it does not use output_aux.
       p.output_aux = fake<__half>(0x60001);
     }),
     "Weight only cuda kernel only supported output_aux aligned to 2 bytes"},
    {"output", all(per_channel(0, 1), [](WeightOnlyParams& p) { p.output = const_cast<__half*>(fake<__half>(0x70001)); }),
     "Weight only cuda kernel only supported output aligned to 2 bytes"},
};

TEST_F(RecordedLaunches, RefusedRequestsThrowTheirTextAndLaunchNothing) {
  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    // Starting from zeros is enough, since every row begins with per_channel or group_wise, which
    // fill the whole record.
    WeightOnlyParams params{};
    refusal.change(params);
    EXPECT_EQ(error_of([&] { weight_only_batched_gemv_launcher(params, nullptr); }), refusal.message);
    // Shows that the refusal came before any launch, and empties the record for the next row.
    EXPECT_TRUE(emucuda::take_launches().empty());
  }
}

/// Operands read or written one element at a time may start at any element; those a route
/// does not read are not checked.
TEST_F(RecordedLaunches, OperandsReadByElementMayStartAtAnyElement) {
  WeightOnlyParams params = request(0, 1, 2);
  // A multiple of 2 but not of 4: per-channel scales are read one __half at a time, so 2 bytes
  // suffice.
  params.scales = fake<__half>(0x20002);
  params.output = const_cast<__half*>(fake<__half>(0x70006));
  // Both odd addresses would be refused group-wise; here they pass because per-channel kernels do
  // not read these operands.
  params.scale_aux = fake<__half>(0x30001);
  params.output_aux = fake<__half>(0x60001);
  weight_only_batched_gemv_launcher(params, nullptr);
  WeightOnlyParams grouped = request(1, 1, 1, 64);
  // A multiple of 8 but not of 16, which is just enough for the int8 group-wise scales; output_aux
  // below needs only 2 bytes.
  grouped.scales = fake<__half>(0x20008);
  grouped.output_aux = fake<__half>(0x60002);
  weight_only_batched_gemv_launcher(grouped, nullptr);
  EXPECT_EQ(emucuda::take_launches().size(), 2u);
}

/// A launch the runtime refuses fails the call with the status check's text and leaves nothing
/// on the thread's last-error record, so the next call's launch check sees only its own.
TEST_F(RecordedLaunches, ARefusedLaunchFailsTheCallThroughTheStatusCheck) {
  // Each row names an environment variable that makes the emulated runtime refuse the launch of an
  // otherwise valid request.
  const struct {
    const char* name;
    const char* variable;
    const char* value;
  } kRefusedLaunches[] = {{"no device", "EMUCUDA_ARCH", "none"},
                          {"kernel refused", "EMUCUDA_REFUSE_LAUNCHES", "weight_only_batched_gemv_wrapper"}};
  for (const auto& refused : kRefusedLaunches) {
    SCOPED_TRACE(refused.name);
    setenv(refused.variable, refused.value, 1);
    // The text is kept so that the variable can be removed before the checks; a failing check then
    // cannot carry the setting into the next row.
    const std::string error = error_of([] { weight_only_batched_gemv_launcher(request(0, 1, 1), nullptr); });
    unsetenv(refused.variable);
    // rfind with position 0 is a prefix test. The prefix stops at the colon after the file name,
    // so the source line that follows is left open and edits to the launcher do not break the
    // test.
    EXPECT_EQ(error.rfind("[KZ][ERROR] CUDA runtime error: <unknown> weight_only_batched_gemv/kernelLauncher.cu:", 0),
              0u)
        << error;
    EXPECT_EQ(error.substr(error.size() - 2), " \n");
    // cudaGetLastError returns the thread's recorded error and clears it, so success here means
    // the launcher had already consumed the failure.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(emucuda::take_launches().empty());
  }
}

}  // namespace
}  // namespace kernels
}  // namespace morvex
