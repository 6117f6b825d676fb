// Warp-collective instructions on the executor: shfl.sync in its four modes with clamps,
// segments and out-of-range lanes, vote.sync with partial membermasks, activemask, and the
// failure of a collective that some members never reach.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "emucuda/control.h"

namespace {

enum Mode : int { kUp, kDown, kBfly, kIdx };

// Both forms of one mode: `d|p` and plain `d`, membermask the whole warp.
#define KZ_SHUFFLE(mode)                                                                                   \
  asm volatile("{ .reg .pred valid; shfl.sync." mode ".b32 %0|valid, %2, %3, %4, 0xffffffff;"              \
               " selp.u32 %1, 1, 0, valid; }"                                                              \
               : "=r"(d), "=r"(p)                                                                          \
               : "r"(a), "r"(b), "r"(c));                                                                  \
  asm volatile("shfl.sync." mode ".b32 %0, %1, %2, %3, 0xffffffff;" : "=r"(plain) : "r"(a), "r"(b), "r"(c))

// Lane t shuffles the value 0x100 + 3t with its own b and c.
__global__ void shuffle(int mode, const uint32_t* bs, uint32_t c, uint32_t* out) {
  const uint32_t lane = threadIdx.x;
  const uint32_t a = 0x100 + 3 * lane, b = bs[lane];
  uint32_t d = 0, p = 0, plain = 0;
  switch (mode) {
    case kUp: KZ_SHUFFLE("up"); break;
    case kDown: KZ_SHUFFLE("down"); break;
    case kBfly: KZ_SHUFFLE("bfly"); break;
    default: KZ_SHUFFLE("idx"); break;
  }
  out[3 * lane] = d;
  out[3 * lane + 1] = p;
  out[3 * lane + 2] = plain;
}

// The ISA's definition of shfl.sync: the source lane and whether it is in range.
struct Source {
  uint32_t lane;
  bool valid;
};

Source shuffle_source(int mode, uint32_t lane, uint32_t b, uint32_t c) {
  const uint32_t bval = b & 0x1f, cval = c & 0x1fff;
  const uint32_t mask = cval >> 8 & 0x1f;
  const int max_lane = static_cast<int>((lane & mask) | (cval & 0x1f & ~mask));
  const int min_lane = static_cast<int>(lane & mask);
  int j = 0;
  bool pval = false;
  switch (mode) {
    case kUp: j = static_cast<int>(lane) - static_cast<int>(bval); pval = j >= max_lane; break;
    case kDown: j = static_cast<int>(lane + bval); pval = j <= max_lane; break;
    case kBfly: j = static_cast<int>(lane ^ bval); pval = j <= max_lane; break;
    default: j = min_lane | static_cast<int>(bval & ~mask); pval = j <= max_lane; break;
  }
  return {pval ? static_cast<uint32_t>(j) : lane, pval};
}

class Warp : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("EMUCUDA_ARCH", "80", 1);
    emucuda::reset();
  }
};

TEST_F(Warp, ShuffleModesFollowClampSegmentAndOutOfRangeRules) {
  struct Case {
    const char* name;
    int mode;
    uint32_t (*b)(uint32_t lane);
    uint32_t c;
  } cases[] = {
      {"up 1", kUp, [](uint32_t) { return 1u; }, 0},
      {"up 3 in segments of 8", kUp, [](uint32_t) { return 3u; }, 0x1800},
      {"up uses b[4:0] only", kUp, [](uint32_t) { return 33u; }, 0},
      {"down 1", kDown, [](uint32_t) { return 1u; }, 0x1f},
      {"down 5 in segments of 16", kDown, [](uint32_t) { return 5u; }, 0x101f},
      {"down below a clamp of 20", kDown, [](uint32_t) { return 4u; }, 20},
      {"bfly 16", kBfly, [](uint32_t) { return 16u; }, 0x1f},
      {"bfly 3 in segments of 4", kBfly, [](uint32_t) { return 3u; }, 0x1c1f},
      {"bfly 5 below a clamp of 15", kBfly, [](uint32_t) { return 5u; }, 15},
      {"idx per lane", kIdx, [](uint32_t lane) { return (lane * 7 + 3) % 32; }, 0x1f},
      {"idx uses b[4:0] only", kIdx, [](uint32_t) { return 37u; }, 0x1f},
      {"idx in segments of 8", kIdx, [](uint32_t lane) { return lane + 3; }, 0x181f},
      {"idx above a clamp of 10", kIdx, [](uint32_t lane) { return lane % 2 == 0 ? 15u : 6u; }, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint32_t> bs(32), out(96, 0xdeadbeefu);
    for (uint32_t lane = 0; lane < 32; ++lane) bs[lane] = k.b(lane);
    shuffle<<<1, 32>>>(k.mode, bs.data(), k.c, out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (uint32_t lane = 0; lane < 32; ++lane) {
      const Source s = shuffle_source(k.mode, lane, bs[lane], k.c);
      EXPECT_EQ(out[3 * lane], 0x100 + 3 * s.lane) << "lane " << lane;
      EXPECT_EQ(out[3 * lane + 1], s.valid ? 1u : 0u) << "lane " << lane;
      EXPECT_EQ(out[3 * lane + 2], 0x100 + 3 * s.lane) << "lane " << lane << " without p";
    }
  }
}

// The CUDA intrinsics as nvcc lowers them (immediate b and c), and a warp sum by butterflies.
__global__ void shuffle_intrinsics(uint32_t* out) {
  const uint32_t lane = threadIdx.x, v = 1000 + lane;
  out[5 * lane] = __shfl_up_sync(0xffffffffu, v, 3, 8);
  out[5 * lane + 1] = __shfl_down_sync(0xffffffffu, v, 3, 8);
  out[5 * lane + 2] = __shfl_xor_sync(0xffffffffu, v, 5, 8);
  out[5 * lane + 3] = __shfl_sync(0xffffffffu, v, lane + 2, 8);
  uint32_t sum = lane + 1;
  for (int offset = 16; offset > 0; offset /= 2) sum += __shfl_xor_sync(0xffffffffu, sum, offset);
  out[5 * lane + 4] = sum;
}

TEST_F(Warp, ShuffleIntrinsicsWorkWithinTheirWidth) {
  std::vector<uint32_t> out(5 * 32, 0);
  shuffle_intrinsics<<<1, 32>>>(out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (uint32_t lane = 0; lane < 32; ++lane) {
    SCOPED_TRACE(testing::Message() << "lane " << lane);
    // The CUDA programming guide's meaning of each with width 8.
    EXPECT_EQ(out[5 * lane], 1000 + (lane % 8 >= 3 ? lane - 3 : lane));
    EXPECT_EQ(out[5 * lane + 1], 1000 + (lane % 8 + 3 < 8 ? lane + 3 : lane));
    EXPECT_EQ(out[5 * lane + 2], 1000 + (lane ^ 5));
    EXPECT_EQ(out[5 * lane + 3], 1000 + lane / 8 * 8 + (lane + 2) % 8);
    EXPECT_EQ(out[5 * lane + 4], 32u * 33u / 2u);
  }
}

// Lanes whose membermask is 0 exit first (an `exit` placed before the shuffle, where a
// `return` would branch past it to the end); the others shuffle (idx) to the mirror lane of
// their own half, within their own membermask, which may differ from lane to lane.
__global__ void shuffle_with_members(const uint32_t* members, uint32_t* out) {
  const uint32_t lane = threadIdx.x, member_mask = members[lane];
  if (member_mask == 0) asm volatile("exit;");
  uint32_t d;
  const uint32_t mirror = (lane & 16) + 15 - lane % 16;
  asm volatile("shfl.sync.idx.b32 %0, %1, %2, 0x1f, %3;" : "=r"(d) : "r"(0x100 + lane), "r"(mirror), "r"(member_mask));
  out[lane] = d;
}

// Diverged halves at two different shuffles (idx and bfly never pair up), each naming the
// whole warp: neither can complete.
__global__ void shuffle_in_diverged_halves(uint32_t* out) {
  const uint32_t lane = threadIdx.x;
  uint32_t d = 0;
  if (lane < 16) {
    d = __shfl_sync(0xffffffffu, lane, 0);
  } else {
    d = __shfl_xor_sync(0xffffffffu, lane, 1);
  }
  out[lane] = d;
}

TEST_F(Warp, ShuffleWaitsForTheNonExitedMembersOfItsMask) {
  struct Case {
    const char* name;
    uint32_t (*members)(uint32_t lane);
  } cases[] = {
      {"lanes 0-15 alone", [](uint32_t lane) { return lane < 16 ? 0x0000ffffu : 0u; }},
      {"the upper half exited, mask the whole warp", [](uint32_t lane) { return lane < 16 ? 0xffffffffu : 0u; }},
      {"both halves in one instruction, each with its own mask",
       [](uint32_t lane) { return lane < 16 ? 0x0000ffffu : 0xffff0000u; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint32_t> members(32), out(32, 0xdeadbeefu);
    for (uint32_t lane = 0; lane < 32; ++lane) members[lane] = k.members(lane);
    shuffle_with_members<<<1, 32>>>(members.data(), out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (uint32_t lane = 0; lane < 32; ++lane) {
      const uint32_t want = members[lane] == 0 ? 0xdeadbeefu : 0x100 + (lane & 16) + 15 - lane % 16;
      EXPECT_EQ(out[lane], want) << "lane " << lane;
    }
  }
}

TEST_F(Warp, AShuffleThatMembersNeverReachFailsTheLaunch) {
  std::vector<uint32_t> out(32, 0);
  testing::internal::CaptureStderr();
  shuffle_in_diverged_halves<<<1, 32>>>(out.data());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_NE(err.find("shfl.sync"), std::string::npos) << err;
  EXPECT_NE(err.find("needs lanes 0xffffffff together"), std::string::npos) << err;
}

// Lanes whose membermask is 0 exit first; the others vote on bit `lane` of `pattern`, in every
// mode and with the predicate negated.
__global__ void vote_modes(uint32_t pattern, const uint32_t* members, uint32_t* out) {
  const uint32_t lane = threadIdx.x, member_mask = members[lane];
  if (member_mask == 0) asm volatile("exit;");
  const bool p = pattern >> lane & 1;
  out[5 * lane] = __all_sync(member_mask, p);
  out[5 * lane + 1] = __any_sync(member_mask, p);
  out[5 * lane + 2] = __uni_sync(member_mask, p);
  out[5 * lane + 3] = __ballot_sync(member_mask, p);
  uint32_t any_false;
  asm volatile("{ .reg .pred p, r; setp.ne.u32 p, %1, 0; vote.sync.any.pred r, !p, %2; selp.u32 %0, 1, 0, r; }"
               : "=r"(any_false)
               : "r"(static_cast<uint32_t>(p)), "r"(member_mask));
  out[5 * lane + 4] = any_false;
}

TEST_F(Warp, VotesCoverTheActiveMembersOfEachLanesMask) {
  struct Case {
    const char* name;
    uint32_t pattern;
    uint32_t (*members)(uint32_t lane);
  } cases[] = {
      {"whole warp, all true", 0xffffffffu, [](uint32_t) { return 0xffffffffu; }},
      {"whole warp, all false", 0, [](uint32_t) { return 0xffffffffu; }},
      {"whole warp, one true", 0x00010000u, [](uint32_t) { return 0xffffffffu; }},
      {"odd and even lanes apart, each uniform", 0xaaaaaaaau,
       [](uint32_t lane) { return lane % 2 ? 0xaaaaaaaau : 0x55555555u; }},
      {"odd and even lanes apart, mixed", 0x12345678u,
       [](uint32_t lane) { return lane % 2 ? 0xaaaaaaaau : 0x55555555u; }},
      {"lanes 0-7 only", 0x000000ffu, [](uint32_t lane) { return lane < 8 ? 0x000000ffu : 0u; }},
      {"whole-warp mask after lanes 8-31 exited", 0x0000000fu,
       [](uint32_t lane) { return lane < 8 ? 0xffffffffu : 0u; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint32_t> members(32), out(5 * 32, 0xdeadbeefu);
    uint32_t live = 0;
    for (uint32_t lane = 0; lane < 32; ++lane) {
      members[lane] = k.members(lane);
      live |= (members[lane] != 0 ? 1u : 0u) << lane;
    }
    vote_modes<<<1, 32>>>(k.pattern, members.data(), out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (uint32_t lane = 0; lane < 32; ++lane) {
      if (members[lane] == 0) continue;
      SCOPED_TRACE(testing::Message() << "lane " << lane);
      const uint32_t voters = members[lane] & live, set = k.pattern & voters;
      EXPECT_EQ(out[5 * lane], set == voters ? 1u : 0u);
      EXPECT_EQ(out[5 * lane + 1], set != 0 ? 1u : 0u);
      EXPECT_EQ(out[5 * lane + 2], set == 0 || set == voters ? 1u : 0u);
      EXPECT_EQ(out[5 * lane + 3], set);
      EXPECT_EQ(out[5 * lane + 4], set != voters ? 1u : 0u);
    }
  }
}

// Lanes that take the branch together see themselves as the active mask.
__global__ void active_in_branch(uint32_t* out) {
  const uint32_t lane = threadIdx.x;
  out[lane] = lane % 3 == 0 ? __activemask() : 0;
}

TEST_F(Warp, ActivemaskNamesTheLanesExecutingTogether) {
  std::vector<uint32_t> out(32, 0xdeadbeefu);
  active_in_branch<<<1, 32>>>(out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  uint32_t branch = 0;
  for (uint32_t lane = 0; lane < 32; lane += 3) branch |= 1u << lane;
  for (uint32_t lane = 0; lane < 32; ++lane) {
    EXPECT_EQ(out[lane], lane % 3 == 0 ? branch : 0u) << "lane " << lane;
  }
}

}  // namespace
