// The Montgomery kernel: its row (rp += up * v) on each path against
// 32-bit schoolbook arithmetic, and products and squares that agree across
// the paths. Exponentiation through it is checked against python and
// libcrypto in the big-integer tests.
#include <gtest/gtest.h>

#include <vector>

#include "security/montgomery.h"
#include "security/testvectors.h"
#include "support/security_fixture.h"

using MontgomeryTest = SecurityTest;

namespace {

std::vector<const MontgomeryKernel *> Kernels() {
    std::vector<const MontgomeryKernel *> kernels = {&Montgomery_PortableKernel};
    if (Montgomery_CpuHasAdx())
        kernels.push_back(&Montgomery_AdxKernel);
    return kernels;
}

// rp += up * v over 32-bit halves; answers the limb above rp.
uint64_t ReferenceAddMul(std::vector<uint64_t> &rp, const std::vector<uint64_t> &up, uint64_t v) {
    size_t n = up.size();
    std::vector<uint32_t> r(2 * n + 2, 0);
    for (size_t i = 0; i < n; i++) {
        r[2 * i] = (uint32_t)rp[i];
        r[2 * i + 1] = (uint32_t)(rp[i] >> 32);
    }
    const uint32_t vv[2] = {(uint32_t)v, (uint32_t)(v >> 32)};
    for (int j = 0; j < 2; j++) {
        uint64_t carry = 0;
        size_t k = 0;
        for (; k < 2 * n; k++) {
            uint32_t u = (uint32_t)(up[k / 2] >> (32 * (k % 2)));
            uint64_t t = (uint64_t)u * vv[j] + r[k + j] + carry;
            r[k + j] = (uint32_t)t;
            carry = t >> 32;
        }
        for (k += j; carry != 0 && k < r.size(); k++) {
            uint64_t t = (uint64_t)r[k] + carry;
            r[k] = (uint32_t)t;
            carry = t >> 32;
        }
    }
    for (size_t i = 0; i < n; i++) rp[i] = r[2 * i] | (uint64_t)r[2 * i + 1] << 32;
    return r[2 * n] | (uint64_t)r[2 * n + 1] << 32;
}

}  // namespace

// Every length around the four-limb steps, with limbs of all ones (carries
// through both chains at once), zeros and random values.
TEST_F(MontgomeryTest, RowEqualsSchoolbookOnEachPath) {
    testvectors::Rng rng(15);
    const uint64_t ones = ~(uint64_t)0;
    for (const MontgomeryKernel *kernel : Kernels()) {
        SCOPED_TRACE(kernel->Name);
        for (int32_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 16, 31, 32, 33, 64}) {
            for (int pattern = 0; pattern < 6; pattern++) {
                std::vector<uint64_t> r(n), u(n);
                uint64_t v = pattern < 2 ? ones : rng.Next();
                for (int32_t i = 0; i < n; i++) {
                    r[i] = pattern == 0 || pattern == 2 ? ones : pattern == 3 ? 0 : rng.Next();
                    u[i] = pattern <= 2 ? ones : rng.Next();
                }
                std::vector<uint64_t> want = r;
                uint64_t carry = ReferenceAddMul(want, u, v);
                ASSERT_EQ(carry, kernel->AddMul(r.data(), u.data(), n, v))
                    << "n " << n << " pattern " << pattern;
                ASSERT_EQ(want, r) << "n " << n << " pattern " << pattern;
            }
        }
    }
}

TEST_F(MontgomeryTest, InitRefusesEvenModuliAndNoLimbs) {
    uint64_t even[2] = {2, 1}, odd[2] = {3, 1}, scratch[4];
    Montgomery mt;
    EXPECT_EQ(0, Montgomery_Init(&mt, even, 2, scratch));
    EXPECT_EQ(0, Montgomery_Init(&mt, odd, 0, scratch));
    ASSERT_EQ(1, Montgomery_Init(&mt, odd, 2, scratch));
    EXPECT_EQ((uint64_t)0, odd[0] * mt.MInv + 1);  // -M^-1 mod 2^64
}

// Products and squares of values up to M - 1 agree on both paths, and a
// square equals the product of a value with itself, also in place.
TEST_F(MontgomeryTest, PathsAgreeAndSquareEqualsProduct) {
    testvectors::Rng rng(65537);
    for (int32_t n : {1, 2, 5, 16, 32, 33}) {
        for (int round = 0; round < 20; round++) {
            std::vector<uint64_t> m(n), a(n), b(n), scratch(2 * n);
            for (auto &limb : m) limb = round % 4 == 0 ? ~(uint64_t)0 : rng.Next();
            m[0] |= 1;
            a = m;
            a[0] -= 2;  // M - 1 or a random value below M
            b = m;
            b[0] -= 1 + round % 2;
            if (round % 3 == 1) {
                a[n - 1] = rng.Next() % m[n - 1];
                b[n - 1] = rng.Next() % m[n - 1];
            }
            std::vector<std::vector<uint64_t>> results;
            for (const MontgomeryKernel *kernel : Kernels()) {
                Montgomery mt;
                ASSERT_EQ(1, Montgomery_Init(&mt, m.data(), n, scratch.data()));
                mt.Kernel = kernel;
                std::vector<uint64_t> product(n), square(n), self(n), inPlace = a;
                Montgomery_Mul(&mt, product.data(), a.data(), b.data());
                Montgomery_Mul(&mt, self.data(), a.data(), a.data());
                Montgomery_Square(&mt, square.data(), a.data());
                Montgomery_Square(&mt, inPlace.data(), inPlace.data());
                EXPECT_EQ(self, square) << kernel->Name << " n " << n;
                EXPECT_EQ(self, inPlace) << kernel->Name << " n " << n;
                results.push_back(product);
                results.push_back(square);
            }
            for (size_t k = 2; k < results.size(); k++)
                EXPECT_EQ(results[k % 2], results[k]) << "n " << n << " round " << round;
        }
    }
}
