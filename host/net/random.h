// random.h - the R250 shift-register generator: 250 words XOR-ed in place,
// seeded by a small multiplicative generator. Fast and repeatable for a
// given seed, hence never for anything an attacker must not predict (use
// Platform_GetRandomBytes for that).
// Owner: its creator; one thread at a time.
#pragma once

#include <stdint.h>

#include "core/core.h"

#define RANDOM_MAGIC 0x1b3843e6u
#define RANDOM_WORDS 250

struct Random {
    ClassHeader Header;
    uint32_t Words[RANDOM_WORDS];
    int32_t Index;       // 0..249
    uint32_t SeedState;  // the seeding generator
    uint32_t SeedMultiplier;
};

// A new generator holds the fixed table of the seeding generator's
// starting state, so it is usable before Random_Seed.
int Random_Create(Random **out);
int Random_Delete(Random **random);
int Random_Seed(Random *random, uint32_t seed);
uint32_t Random_Next(Random *random);
