/*
 * Tests the reader of heap samples and the profile built from them. One sample text serves both:
 * it is first checked as parsed stacks and mappings, then sent through HeapProfileFromSample,
 * unzipped and decoded again to compare the fields. Further tests feed in damaged text and a
 * sample without stacks.
 */
#include "util/profiling/heap_sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile.pb.h"
#include "util/profiling/gunzip_test_util.h"
#include "util/testutil/result_matchers.h"

namespace util::profiling {
namespace {

using ::testing::ElementsAre;
using util::testutil::IsOk;

// The sample repeats 0x1010 within one stack and shares 0x2020 between both, so that reuse of
// locations shows. The two addresses lie in different mappings, and the second file name holds
// blanks.
const char* kSample =
    "heap profile:      3:     4096 [     3:     4096] @ heap_v2/524288\n"
    "     2:     3072 [     2:     3072] @ 0x1010 0x2020 0x1010\n"
    "     1:     1024 [     1:     1024] @ 0x2020\n"
    "\n"
    "MAPPED_LIBRARIES:\n"
    "00001000-00002000 r-xp 00000000 08:01 1234       /usr/bin/veltad\n"
    "00002000-00003000 r-xp 00001000 08:01 5678       /usr/lib/lib with blank.so\n";

TEST(HeapSampleTest, ParsesStacksAndMappings) {
  const HeapSample s = ParseHeapSample(kSample);
  EXPECT_EQ(s.samplingPeriod, 524288u);
  ASSERT_EQ(s.stacks.size(), 2u);
  EXPECT_EQ(s.stacks[0].objects, 2u);
  EXPECT_EQ(s.stacks[0].bytes, 3072u);
  EXPECT_THAT(s.stacks[0].addresses, ElementsAre(0x1010u, 0x2020u, 0x1010u));
  EXPECT_THAT(s.stacks[1].addresses, ElementsAre(0x2020u));
  ASSERT_EQ(s.mappings.size(), 2u);
  EXPECT_EQ(s.mappings[0].start, 0x1000u);
  EXPECT_EQ(s.mappings[0].limit, 0x2000u);
  EXPECT_EQ(s.mappings[0].file, "/usr/bin/veltad");
  // The file offset is read as hexadecimal without a prefix, so 00001000 is 0x1000.
  EXPECT_EQ(s.mappings[1].offset, 0x1000u);
  EXPECT_EQ(s.mappings[1].file, "/usr/lib/lib with blank.so");
}

// Whatever the text, the reader takes what fits and never fails.
TEST(HeapSampleTest, SkipsWhatDoesNotFit) {
  // Among these are a counts line without its closing bracket, a mapping whose limit lies below
  // its start, and a long line with no number at all.
  const std::vector<std::string> texts = {
      "",
      "%warn\n%warn This heap profile does not have any data in it, because\n",
      "heap profile: garbage\n 1: 2 [ 3: 4 ] @ zz\n",
      " 1: 2 [3: 4\n",
      "MAPPED_LIBRARIES:\nnot-a-mapping\n00003000-00001000 r-xp 0 0:0 0 /backwards\n",
      std::string(100000, ':'),
  };
  for (const auto& t : texts) {
    const HeapSample s = ParseHeapSample(t);
    // The line ending in "@ zz" has valid counts and does become a stack, so the check is for
    // missing addresses and not for missing stacks.
    for (const auto& st : s.stacks) EXPECT_TRUE(st.addresses.empty());
    EXPECT_TRUE(s.mappings.empty());
  }
}

TEST(HeapSampleTest, ProfileHoldsTheSample) {
  // The total of 999 must not appear in the profile, because the sample has stacks of its own.
  auto gz = HeapProfileFromSample(ParseHeapSample(kSample), 999, 42);
  ASSERT_THAT(gz, IsOk());
  perftools::profiles::Profile p;
  ASSERT_TRUE(p.ParseFromString(gunzip(*gz)));
  // A profile without any fields parses without error too, so it is the counts from here on that
  // show the content came through.
  ASSERT_EQ(p.sample_type_size(), 2);
  // The type and unit fields hold positions in the string table, not the texts themselves.
  EXPECT_EQ(p.string_table(static_cast<int>(p.sample_type(1).type())), "inuse_space");
  EXPECT_EQ(p.string_table(static_cast<int>(p.sample_type(1).unit())), "bytes");
  EXPECT_EQ(p.period(), 524288);
  EXPECT_EQ(p.time_nanos(), 42);
  ASSERT_EQ(p.sample_size(), 2);
  EXPECT_THAT(p.sample(0).value(), ElementsAre(2, 3072));
  // Ids are given in order of first appearance: 0x1010 gets 1 and 0x2020 gets 2, and the second
  // stack reuses 2.
  EXPECT_THAT(p.sample(0).location_id(), ElementsAre(1u, 2u, 1u));
  EXPECT_THAT(p.sample(1).location_id(), ElementsAre(2u));
  // One location per address, each in its mapping.
  ASSERT_EQ(p.location_size(), 2);
  EXPECT_EQ(p.location(0).address(), 0x1010u);
  EXPECT_EQ(p.location(0).mapping_id(), 1u);
  EXPECT_EQ(p.location(1).mapping_id(), 2u);
  ASSERT_EQ(p.mapping_size(), 2);
  EXPECT_EQ(p.string_table(static_cast<int>(p.mapping(0).filename())), "/usr/bin/veltad");
}

TEST(HeapSampleTest, WithoutStacksTheTotalStandsAlone) {
  auto gz = HeapProfileFromSample(HeapSample{}, 123456, 0);
  ASSERT_THAT(gz, IsOk());
  perftools::profiles::Profile p;
  ASSERT_TRUE(p.ParseFromString(gunzip(*gz)));
  ASSERT_EQ(p.sample_size(), 1);
  // The single sample carries 0 for the unknown number of objects, then the total in bytes.
  EXPECT_THAT(p.sample(0).value(), ElementsAre(0, 123456));
  EXPECT_EQ(p.string_table(0), "");
}

}  // namespace
}  // namespace util::profiling
