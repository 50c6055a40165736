// Big integers against python's integers (a generated table of cases) and
// the edge cases of the data model.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "security/bigint.h"
#include "security/montgomery.h"
#include "security/testvectors.h"
#include "support/security_fixture.h"

using BigIntTest = SecurityTest;

namespace {

// A BigInt for the life of a test.
struct Big {
    BigInt *Value = NULL;
    Big() { BigInt_Create(&Value); }
    explicit Big(const std::string &hex) : Big() { Set(hex); }
    ~Big() { BigInt_Delete(&Value); }
    // Takes hex digits with an optional leading minus. An odd digit count is padded to whole
    // bytes, so "-2" is read as 02 and then made negative.
    void Set(const std::string &text) {
        bool negative = !text.empty() && text[0] == '-';
        std::string hex = negative ? text.substr(1) : text;
        if (hex.size() % 2)
            hex = "0" + hex;
        auto bytes = testvectors::Hex(hex);
        BigInt_FromBytes(Value, bytes.data(), (int32_t)bytes.size());
        // Zero has no words in use, so the sign is set only for other values and "-0" does not
        // become a negative zero.
        if (Value->Top > 0)
            Value->Negative = negative;
    }
    std::string Text() const {
        // Zero needs no bytes at all; the extra one keeps the buffer from being empty.
        std::vector<uint8_t> bytes(BigInt_NumBytes(Value) + 1);
        int32_t written = -1;
        EXPECT_EQ(1, BigInt_ToBytes(Value, bytes.data(), (int32_t)bytes.size(), &written));
        std::string hex = testvectors::ToHex(bytes.data(), (size_t)written);
        // Drops leading zeros to match the form of the expected values: 02 becomes 2, and the
        // empty text of zero becomes 0.
        size_t nz = hex.find_first_not_of('0');
        hex = nz == std::string::npos ? "0" : hex.substr(nz);
        return (Value->Negative ? "-" : "") + hex;
    }
};

// The portable Montgomery row, and the mulx/adx row where the CPU has it.
std::vector<int> MontgomeryPaths() {
    std::vector<int> paths = {0};
    // The probe is the setter itself, so a caller has to select a path again before using it.
    if (Montgomery_SetAcceleration(1))
        paths.push_back(1);
    return paths;
}

}  // namespace

// Each line of the generated file holds an operation and its fields, with the expected result
// last: z for most operations, y for shr1 and w for modexp. The same objects serve all lines, so
// digits left over from a longer earlier value would show up as a wrong result.
TEST_F(BigIntTest, EqualsPythonOnGeneratedCases) {
    std::string file = CoreTest_TempDir("peers") + "/bigint_cases.txt";
    bool ok = false;
    testvectors::Run(
        "python3 '" HOST_SOURCE_DIR "/tools/fixtures/gen_bigint_cases.py' '" + file + "' 1000",
        &ok);
    ASSERT_TRUE(ok);
    std::ifstream in(file);
    std::string line;
    int counts[8] = {0};
    Big a, b, c, r, scratch;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string op, x, y, z, w;
        fields >> op >> x >> y >> z >> w;
        SCOPED_TRACE(line.substr(0, 200));
        if (op == "add" || op == "sub") {
            a.Set(x);
            b.Set(y);
            op == "add" ? BigInt_Add(r.Value, a.Value, b.Value)
                        : BigInt_Sub(r.Value, a.Value, b.Value);
            ASSERT_EQ(z, r.Text());
            // In place: r is a.
            op == "add" ? BigInt_Add(a.Value, a.Value, b.Value)
                        : BigInt_Sub(a.Value, a.Value, b.Value);
            // The in-place call overwrites the operand, which is why it follows the check of the
            // separate result.
            ASSERT_EQ(z, a.Text());
            counts[op == "add" ? 0 : 1]++;
        } else if (op == "mul") {
            a.Set(x);
            b.Set(y);
            BigInt_Mul(scratch.Value, r.Value, a.Value, b.Value);
            ASSERT_EQ(z, r.Text());
            counts[2]++;
        } else if (op == "mod") {
            a.Set(x);
            b.Set(y);
            ASSERT_EQ(1, BigInt_Mod(scratch.Value, r.Value, a.Value, b.Value));
            ASSERT_EQ(z, r.Text());
            ASSERT_EQ(1, BigInt_Mod(scratch.Value, a.Value, a.Value, b.Value));  // r is a
            ASSERT_EQ(z, a.Text());
            counts[3]++;
        } else if (op == "shl") {
            a.Set(x);
            int32_t n = std::stoi(y);
            BigInt_ShiftLeft(r.Value, a.Value, n);
            ASSERT_EQ(z, r.Text());
            BigInt_ShiftLeft(a.Value, a.Value, n);
            ASSERT_EQ(z, a.Text());
            counts[4]++;
        } else if (op == "shr1") {
            a.Set(x);
            BigInt_ShiftRight1(a.Value, a.Value);
            ASSERT_EQ(y, a.Text());
            counts[5]++;
        } else if (op == "cmp") {
            a.Set(x);
            b.Set(y);
            int32_t s = BigInt_CompareMagnitude(a.Value, b.Value);
            // Only the sign of the comparison counts, so it is reduced to -1, 0 or 1 before it is
            // matched.
            ASSERT_EQ(std::stoi(z), (s > 0) - (s < 0));
            ASSERT_EQ(x == y, BigInt_Equals(a.Value, b.Value) == 1);
            counts[6]++;
        } else if (op == "modexp") {
            a.Set(x);
            b.Set(y);
            c.Set(z);
            for (int path : MontgomeryPaths()) {
                // Both paths must give the same expected value from the same operands, which
                // ModExp therefore has to leave unchanged.
                Montgomery_SetAcceleration(path);
                ASSERT_EQ(1, BigInt_ModExp(r.Value, a.Value, b.Value, c.Value)) << path;
                ASSERT_EQ(w, r.Text()) << "path " << path;
            }
            Montgomery_SetAcceleration(1);
            counts[7]++;
        } else {
            FAIL() << "unknown case";
        }
    }
    // Exact counts catch a generator that leaves out an operation or stops early, which the loop
    // alone would let pass.
    for (int k = 0; k < 8; k++) EXPECT_EQ(1000, counts[k]) << "operation " << k;
}

TEST_F(BigIntTest, DataModelEdges) {
    Big a, b, r, scratch;
    const uint8_t one[] = {0, 0, 1};
    BigInt_FromBytes(a.Value, one, 3);
    // Leading zero bytes take no room: three bytes come in, one word is in use, and one byte is
    // written back.
    EXPECT_EQ(1, a.Value->Top);
    EXPECT_EQ(0, a.Value->Capacity % 64);
    uint8_t out[4] = {9, 9, 9, 9};
    int32_t written = -1;
    ASSERT_EQ(1, BigInt_ToBytes(a.Value, out, 4, &written));
    EXPECT_EQ(1, written);
    EXPECT_EQ(1, out[0]);

    BigInt_SetZero(a.Value);
    written = -1;
    // Zero fits a buffer of size 0, and written must still be set, here from -1 to 0.
    EXPECT_EQ(1, BigInt_ToBytes(a.Value, out, 0, &written));
    EXPECT_EQ(0, written);
    a.Set("123456");
    EXPECT_EQ(0, BigInt_ToBytes(a.Value, out, 2, &written));  // one byte short
    EXPECT_EQ(3, BigInt_NumBytes(a.Value));
    // 0x123456 has two full low bytes and 0x12 on top, which needs five bits: 16 + 5 = 21, so the
    // highest set bit is number 20.
    EXPECT_EQ(21, BigInt_NumBits(a.Value));
    EXPECT_EQ(1, BigInt_IsBitSet(a.Value, 20));
    // Positions below zero or beyond the stored words read as clear bits.
    EXPECT_EQ(0, BigInt_IsBitSet(a.Value, -1));
    EXPECT_EQ(0, BigInt_IsBitSet(a.Value, 64));

    a.Set("3");
    b.Set("5");
    // 3 - 5 gives -2, and adding 5 brings back 3; the second result must also clear the sign.
    BigInt_Sub(r.Value, a.Value, b.Value);
    EXPECT_EQ(1u, r.Value->Negative);
    EXPECT_EQ("-2", r.Text());
    BigInt_Add(a.Value, r.Value, b.Value);
    EXPECT_EQ("3", a.Text());
    EXPECT_EQ(0u, a.Value->Negative);

    // Equal values with different capacities are equal.
    a.Set("deadbeefcafe");
    // Expanding first leaves b with spare room that Set does not give back, so equality must go by
    // the words in use.
    BigInt_Expand(b.Value, 1000);
    b.Set("deadbeefcafe");
    EXPECT_NE(a.Value->Capacity, b.Value->Capacity);
    EXPECT_EQ(1, BigInt_Equals(a.Value, b.Value));

    // Shifts of 0, 31, 32 and 33 bits, also onto itself.
    for (int32_t n : {0, 31, 32, 33}) {
        a.Set("-fedcba9876543210f");
        // Both shifts start from the same value, so the in-place one must not read words it has
        // already overwritten.
        BigInt_ShiftLeft(r.Value, a.Value, n);
        BigInt_ShiftLeft(a.Value, a.Value, n);
        EXPECT_EQ(1, BigInt_Equals(a.Value, r.Value)) << n;
        EXPECT_EQ(1u, a.Value->Negative);
        // 17 hex digits starting with f make 68 bits, and a shift by n adds exactly n. With 32-bit
        // words, 31, 32 and 33 fall just below, on and just past a word boundary.
        EXPECT_EQ(68 + n, BigInt_NumBits(a.Value)) << n;
    }

    uint32_t carry = 7;
    // With a count of zero the null pointers are not touched, yet carry is still written: 7
    // becomes 0.
    EXPECT_EQ(0, BigInt_AddWords(NULL, NULL, NULL, 0, &carry));
    EXPECT_EQ(0u, carry);
    a.Set("1");
    b.Set("100000000");
    // 2^32 takes two words against one for a. The subtraction needs the larger magnitude first and
    // answers 0 otherwise.
    EXPECT_EQ(0, BigInt_SubMagnitude(r.Value, a.Value, b.Value));  // a has fewer words
}

TEST_F(BigIntTest, ZeroModulusAnswersZeroAndExponentZeroGivesOne) {
    Big a("123456789abcdef"), e("10001"), zero, r, scratch;
    // A marker value: it must survive both refused calls below.
    r.Set("77");
    EXPECT_EQ(0, BigInt_Mod(scratch.Value, r.Value, a.Value, zero.Value));
    EXPECT_EQ(0, BigInt_ModExp(r.Value, a.Value, e.Value, zero.Value));
    EXPECT_EQ("77", r.Text());  // no result written
    Big m("1");
    // Exponent zero gives 1 even for modulus 1, where a reduced result would be 0, so a caller
    // cannot rely on the result being below the modulus here.
    EXPECT_EQ(1, BigInt_ModExp(r.Value, a.Value, zero.Value, m.Value));
    EXPECT_EQ("1", r.Text());
    // A base above the modulus gives the reduced base's result.
    Big big("ffffffffffffffffffffffffffffffff1"), mod("fffffffffffffffb"), reduced;
    BigInt_Mod(scratch.Value, reduced.Value, big.Value, mod.Value);
    Big r2;
    // The base has 33 hex digits against 16 in the modulus, so ModExp has to reduce it itself.
    BigInt_ModExp(r.Value, big.Value, e.Value, mod.Value);
    BigInt_ModExp(r2.Value, reduced.Value, e.Value, mod.Value);
    EXPECT_EQ(r2.Text(), r.Text());
}

// Moduli of one length taking turns (they differ only in their low limb),
// then a longer one and the first again: each result is that of plain
// square and multiply with the module's own products and remainders.
TEST_F(BigIntTest, ModExpFollowsEachModulusInTurn) {
    std::string high(496, 'c');
    // Each string has 512 hex digits, or 2048 bits: 496 + 16, and 1 + 496 + 15 for the fourth. The
    // first modulus returns twice, so values kept from another modulus of the same length would
    // give a mismatch.
    std::vector<std::string> moduli = {high + "0123456789abcdef", high + "0123456789abcdf1",
                                       high + "0123456789abcdef", "f" + high + "0123456789abcd5",
                                       high + "0123456789abcdef"};
    Big base("123456789abcdef0fedcba9876543210"), e("10001"), r, want, t, scratch;
    for (size_t k = 0; k < moduli.size(); k++) {
        Big m(moduli[k]);
        ASSERT_EQ(1, BigInt_ModExp(r.Value, base.Value, e.Value, m.Value));
        // Works from the top bit of the exponent down: square at each bit, then multiply by the
        // base where the bit is set. 0x10001 has 17 bits, so there are 17 squarings and two
        // multiplications, at bits 16 and 0.
        BigInt_SetWord(want.Value, 1);
        for (int32_t i = BigInt_NumBits(e.Value) - 1; i >= 0; i--) {
            // The product goes to t and its remainder back to want, which keeps want below the
            // modulus before the next squaring.
            BigInt_Mul(scratch.Value, t.Value, want.Value, want.Value);
            BigInt_Mod(scratch.Value, want.Value, t.Value, m.Value);
            if (BigInt_IsBitSet(e.Value, i)) {
                BigInt_Mul(scratch.Value, t.Value, want.Value, base.Value);
                BigInt_Mod(scratch.Value, want.Value, t.Value, m.Value);
            }
        }
        EXPECT_EQ(want.Text(), r.Text()) << "modulus " << k;
    }
}
