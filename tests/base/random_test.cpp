#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

// Random output cannot be checked for randomness in a unit test; what can be
// checked is that every byte asked for is written and that calls differ.
TEST(Random, FillsEveryRequestedByteWithFreshValues) {
  for (size_t count : {size_t{0}, size_t{1}, size_t{32}, size_t{1000}}) {
    EXPECT_EQ(base::random_bytes(count).size(), count);
  }
  // A 32-byte draw that repeats, or that leaves the buffer untouched, is a
  // broken generator (the odds otherwise are 2^-256).
  std::vector<uint8_t> buffer(32, 0);
  base::random_fill(buffer);
  EXPECT_NE(buffer, std::vector<uint8_t>(32, 0));
  EXPECT_NE(base::random_bytes(32), base::random_bytes(32));
  std::set<uint64_t> seen;
  for (int i = 0; i < 8; ++i) seen.insert(base::random_u64());
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
