// random.cpp - R250 with its seeding generator (x' = (5221 x + 1) mod 65071).
#include "net/random.h"

// Filling the table takes 500 steps of the small generator, at creation and again at each reseed;
// every draw then XORs the word at the index with a partner 103 places on, stores the result back
// and moves round the ring, so equal seeds repeat the same sequence.
#define RANDOM_SEEDMODULUS 65071u
#define RANDOM_SEEDSTART 1245u
#define RANDOM_SEEDMULTIPLIER 5221u
#define RANDOM_TAP 103
#define RANDOM_WRAP (RANDOM_WORDS - RANDOM_TAP)  // 147

static uint32_t Random_SeedStep(Random *random) {
    uint32_t product = random->SeedMultiplier * random->SeedState;
    random->SeedState = (product + 1) % RANDOM_SEEDMODULUS;
    return random->SeedState;
}

static void Random_Fill(Random *random) {
    random->Index = 0;
    for (int32_t i = 0; i < RANDOM_WORDS; i++) {
        uint32_t first = Random_SeedStep(random);
        uint32_t second = Random_SeedStep(random);
        // Both draws are below 65071, so they fit 16 bits and the sum cannot carry: from 1245 they
        // are 58117 and 2785, giving 182575877.
        random->Words[i] = (second << 16) + first;
    }
}

int Random_Create(Random **out) {
    CLASS_CHECK_OUT(out);
    Random *random = (Random *)MEMORY_ALLOC(sizeof(Random), MEMORY_HEAP);
    Class_Begin(random, RANDOM_MAGIC, NULL);
    random->SeedState = RANDOM_SEEDSTART;
    random->SeedMultiplier = RANDOM_SEEDMULTIPLIER;
    // The fixed table: what the seeding generator gives from its start.
    Random_Fill(random);
    *out = random;
    return 1;
}

int Random_Delete(Random **random) {
    CLASS_CHECK_HANDLE(random, RANDOM_MAGIC);
    return Class_End(random, sizeof(Random), MEMORY_HEAP, __FILE__, __LINE__);
}

int Random_Seed(Random *random, uint32_t seed) {
    CLASS_CHECK(random, RANDOM_MAGIC);
    // The halves are folded, so seeds 1 and 65536 give the same sequence.
    random->SeedState = ((seed >> 16) + (seed & 0xFFFF)) % RANDOM_SEEDMODULUS;
    Random_Fill(random);
    return 1;
}

uint32_t Random_Next(Random *random) {
    CLASS_CHECK(random, RANDOM_MAGIC);
    int32_t i = random->Index;
    // Wraps without a division: index 146 pairs with 249, index 147 with 0.
    int32_t j = i < RANDOM_WRAP ? i + RANDOM_TAP : i - RANDOM_WRAP;
    random->Words[i] ^= random->Words[j];
    uint32_t result = random->Words[i];
    random->Index = i + 1 == RANDOM_WORDS ? 0 : i + 1;
    return result;
}
