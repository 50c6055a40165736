// R250: outputs for known seeds (worked out independently from the
// algorithm), the table a new generator starts from, and the index wrap.
#include <gtest/gtest.h>

#include "net/random.h"
#include "support/core_fixture.h"

namespace {

class RandomTest : public CoreTest {};

TEST_F(RandomTest, KnownSeeds) {
    struct Case {
        uint32_t Seed;
        uint32_t First[3];
        uint32_t At249, At250, At299;  // around the wrap of the index
    };
    const Case cases[] = {
        {0x12345678u,
         {0xc37ee03au, 0x7ec6b3b5u, 0x4b5a33a1u},
         0x7fd7f3afu,
         0x83a759d9u,
         0x0ce06467u},
        {0u, {0xdefc1d26u, 0xf34a8755u, 0xd367ec3cu}, 0x1cc3a230u, 0xa5b6ea98u, 0x240cb971u},
        {0xffffffffu,
         {0x097f2f5bu, 0x15f65015u, 0x0cb6abeeu},
         0x22127b40u,
         0x669ced71u,
         0xff0fe8aau},
    };
    for (const Case &c : cases) {
        Random *random = NULL;
        ASSERT_EQ(1, Random_Create(&random));
        ASSERT_EQ(1, Random_Seed(random, c.Seed));
        uint32_t out[300];
        for (uint32_t &value : out) value = Random_Next(random);
        EXPECT_EQ(c.First[0], out[0]) << c.Seed;
        EXPECT_EQ(c.First[1], out[1]) << c.Seed;
        EXPECT_EQ(c.First[2], out[2]) << c.Seed;
        EXPECT_EQ(c.At249, out[249]) << c.Seed;
        EXPECT_EQ(c.At250, out[250]) << c.Seed;
        EXPECT_EQ(c.At299, out[299]) << c.Seed;
        Random_Delete(&random);
        EXPECT_EQ(NULL, random);
    }
}

// Before any seed the table is the seeding generator's from its start
// (state 1245), the same as seeding with 1245.
TEST_F(RandomTest, UnseededTableAndRepeatability) {
    Random *fresh = NULL, *seeded = NULL;
    Random_Create(&fresh);
    Random_Create(&seeded);
    Random_Seed(seeded, 1245);
    EXPECT_EQ(0xd07e488au, Random_Next(fresh));
    EXPECT_EQ(0xd07e488au, Random_Next(seeded));
    for (int i = 0; i < 1000; i++) ASSERT_EQ(Random_Next(fresh), Random_Next(seeded)) << i;
    // Reseeding starts over; the two halves of the seed are summed.
    Random_Seed(fresh, 0x00010002u);
    Random_Seed(seeded, 0x00020001u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(Random_Next(fresh), Random_Next(seeded));
    Random_Delete(&fresh);
    Random_Delete(&seeded);
}

}  // namespace
