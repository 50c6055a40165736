// Bit field: bit order, spare bits, SetCount under every operation, the
// text form, and the fatal misuses; the gate: grants, queueing order and
// callbacks that call the gate again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "repository/bitfield-private.h"
#include "repository/bitfield.h"
#include "repository/bitfieldgate-private.h"
#include "repository/bitfieldgate.h"
#include "support/core_fixture.h"
#include "support/fatal.h"

using BitFieldTest = CoreTest;
using BitFieldGateTest = CoreTest;

namespace {

// Checks bit fields, and the gate that locks their bits, against bytes, counts and callback
// records worked out by hand. The helpers turn a field into forms that can be compared: hex text,
// the kept count, and a fresh count taken from the bytes. The table tests make new fields for each
// row, so one row cannot affect the next. The gate tests that record grants pass a local object as
// user data, and the callback writes the granted bit into it, which also shows the order. Fields
// lent to a gate there are deleted after the gate.
std::string Hex(const BitField *bf) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int32_t i = 0; i < bf->ByteCount; i++) {
        if (i > 0)
            out += ' ';
        out += digits[bf->Bytes[i] >> 4];
        out += digits[bf->Bytes[i] & 15];
    }
    return out;
}

// Starts at -1, which no test expects, so a query that leaves the output unwritten shows up as a
// mismatch.
int32_t SetCount(const BitField *bf) {
    int32_t n = -1;
    BitField_GetSetCount(bf, &n);
    return n;
}

// Counted from the bytes, to check the kept SetCount.
int32_t CountedBits(const BitField *bf) {
    int32_t n = 0;
    // Spare bits of the last byte are counted too, so a stray bit past the field's end makes the
    // result too high.
    for (int32_t i = 0; i < bf->ByteCount; i++) n += __builtin_popcount(bf->Bytes[i]);
    return n;
}

// Returns a field the caller must delete. Each listed index must be below bits, since setting a
// bit at or past the end is fatal.
BitField *NewField(int32_t bits, std::vector<int32_t> set = {}) {
    BitField *bf = nullptr;
    BitField_Create(&bf);
    BitField_Resize(bf, bits);
    for (int32_t i : set) BitField_SetBit(bf, i);
    return bf;
}

// The text is read up to its null, so the encoder has to terminate it. The buffer fits at most 45
// bytes: they give 60 characters plus the null, while 46 would need 64 plus the null.
std::string Base64Of(std::vector<uint8_t> bytes) {
    char text[64];
    int32_t length = 0;
    Base64_Encode(bytes.data(), (int32_t)bytes.size(), text, sizeof text, &length);
    return text;
}

}  // namespace

TEST_F(BitFieldTest, OperationsKeepBytesAndCount) {
    struct Case {
        const char *name;
        int32_t bits;
        void (*run)(BitField *);
        // Bit 0 is the highest bit of the first byte, so bit 0 alone in 8 bits reads 80, and bit 9
        // alone in 10 bits reads 00 40.
        const char *bytes;
        int32_t setCount;
    };
    // Ten bits take two bytes and leave six spare bits, which must stay clear: all ten set give FF
    // C0, not FF FF. A range leaves out its end, and an end past the field is cut, so 5 to 100 in
    // ten bits sets 5..9, which is 07 C0.
    const Case cases[] = {
        {"set all of 10 bits", 10, [](BitField *b) { BitField_SetAll(b); }, "FF C0", 10},
        {"bit 0 first", 8, [](BitField *b) { BitField_SetBit(b, 0); }, "80", 1},
        {"bit 0 twice", 8,
         [](BitField *b) {
             BitField_SetBit(b, 0);
             BitField_SetBit(b, 0);
         },
         "80", 1},
        {"clear a clear bit", 8, [](BitField *b) { BitField_ClearBit(b, 3); }, "00", 0},
        {"clear once set", 8,
         [](BitField *b) {
             BitField_SetAll(b);
             BitField_ClearBit(b, 7);
             // Clearing the same bit again must not lower the count twice: it stays at 8 - 1 = 7.
             BitField_ClearBit(b, 7);
         },
         "FE", 7},
        {"range cut at the end", 10, [](BitField *b) { BitField_SetRange(b, 5, 100); }, "07 C0", 5},
        {"clear range", 16,
         [](BitField *b) {
             BitField_SetAll(b);
             // Clears 4..11, the low half of the first byte and the high half of the second.
             BitField_ClearRange(b, 4, 12);
         },
         "F0 0F", 8},
        {"invert keeps spare bits clear", 10,
         [](BitField *b) {
             BitField_SetBit(b, 1);
             // Bit 1 alone is 40 00. Flipping all 16 stored bits would give BF FF and a count of
             // 15; flipping just the ten real ones gives BF C0 and 9.
             BitField_Invert(b);
         },
         "BF C0", 9},
        {"clear all", 12,
         [](BitField *b) {
             BitField_SetAll(b);
             BitField_ClearAll(b);
         },
         "00 00", 0},
        {"same size keeps the bits", 9,
         [](BitField *b) {
             BitField_SetBit(b, 8);
             BitField_Resize(b, 9);
         },
         "00 80", 1},
        {"new size clears", 9,
         [](BitField *b) {
             BitField_SetAll(b);
             // 9 and 10 bits both take two bytes, so the sizes have to be compared in bits for
             // this call to clear the field.
             BitField_Resize(b, 10);
         },
         "00 00", 0},
        {"bytes with spare bits", 10,
         [](BitField *b) {
             const uint8_t bytes[] = {0x01, 0xFF};
             // Only the top two bits of the second byte belong to the field. The other six are
             // dropped and not counted, which leaves 1 + 2 = 3.
             EXPECT_EQ(1, BitField_SetBytes(b, bytes, 2));
         },
         "01 C0", 3},
        {"bytes of the wrong length", 10,
         [](BitField *b) {
             BitField_SetBit(b, 2);
             const uint8_t bytes[] = {0xFF, 0xFF, 0xFF};
             // Ten bits need exactly two bytes. A longer and a shorter input both return 0 and
             // must leave bit 2 as it was.
             EXPECT_EQ(0, BitField_SetBytes(b, bytes, 3));
             EXPECT_EQ(0, BitField_SetBytes(b, bytes, 1));
         },
         "20 00", 1},
        {"text of FF FF into 10 bits", 10,
         [](BitField *b) {
             // The temporary string lives until the end of the full expression, so its c_str()
             // stays valid during the call.
             EXPECT_EQ(1, BitField_SetFromString(b, Base64Of({0xFF, 0xFF}).c_str()));
         },
         "FF C0", 10},
        {"text of one byte keeps the bits", 10,
         [](BitField *b) {
             BitField_SetBit(b, 9);
             // This is valid Base64, but it decodes to one byte where ten bits need two.
             EXPECT_EQ(0, BitField_SetFromString(b, Base64Of({0xFF}).c_str()));
         },
         "00 40", 1},
        {"text that is not Base64 keeps the bits", 10,
         [](BitField *b) {
             BitField_SetBit(b, 0);
             EXPECT_EQ(0, BitField_SetFromString(b, "!!!!"));
         },
         "80 00", 1},
        {"text read no further than its length", 16,
         [](BitField *b) { EXPECT_EQ(1, BitField_SetFromStringN(b, "gAE=garbage", 4)); }, "80 01",
         2},
        {"empty text into 0 bits", 0,
         [](BitField *b) { EXPECT_EQ(1, BitField_SetFromString(b, "")); }, "", 0},
        {"negative size refused", 8,
         [](BitField *b) {
             BitField_SetBit(b, 4);
             EXPECT_EQ(0, BitField_Resize(b, -1));
         },
         "08", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BitField *bf = NewField(c.bits);
        c.run(bf);
        // Hex returns a std::string, so this compares the text and not the pointer in c.bytes.
        EXPECT_EQ(c.bytes, Hex(bf));
        EXPECT_EQ(c.setCount, SetCount(bf));
        EXPECT_EQ(c.setCount, CountedBits(bf));
        BitField_Delete(&bf);
        EXPECT_EQ(nullptr, bf);
    }
}

TEST_F(BitFieldTest, QueriesAndSearches) {
    BitField *bf = NewField(20, {3, 4, 5, 17, 18, 19});
    EXPECT_EQ(1, BitField_IsRangeSet(bf, 3, 6));
    EXPECT_EQ(0, BitField_IsRangeSet(bf, 3, 7));
    EXPECT_EQ(1, BitField_IsRangeSet(bf, 3, 3));    // empty range
    EXPECT_EQ(1, BitField_IsRangeSet(bf, 17, 99));  // cut at the end
    EXPECT_EQ(1, BitField_IsSet(bf, 17));
    EXPECT_EQ(1, BitField_IsClear(bf, 16));
    int32_t index = 0;
    EXPECT_EQ(1, BitField_GetFirstSet(bf, &index));
    EXPECT_EQ(3, index);
    EXPECT_EQ(1, BitField_GetFirstClear(bf, &index));
    EXPECT_EQ(0, index);
    BitField_SetRange(bf, 0, 20);
    EXPECT_EQ(1, BitField_IsFull(bf));
    EXPECT_EQ(0, BitField_GetFirstClear(bf, &index));  // full: the spare bits do not count
    // A search without a result writes -1 over the earlier index, so callers cannot mistake an old
    // value for a hit.
    EXPECT_EQ(-1, index);
    BitField_ClearAll(bf);
    EXPECT_EQ(1, BitField_IsEmpty(bf));
    EXPECT_EQ(0, BitField_GetFirstSet(bf, &index));
    EXPECT_EQ(-1, index);
    // The last real bit lies in the partly used third byte, so the search has to look there
    // without running into the four spare bits.
    BitField_SetBit(bf, 19);
    EXPECT_EQ(1, BitField_GetFirstSet(bf, &index));
    EXPECT_EQ(19, index);
    int32_t bits = 0;
    BitField_GetBitCount(bf, &bits);
    EXPECT_EQ(20, bits);
    BitField_Delete(&bf);

    // With no bits at all, full and empty are both true, and neither search can find anything.
    BitField *none = NewField(0);
    EXPECT_EQ(1, BitField_IsFull(none));
    EXPECT_EQ(1, BitField_IsEmpty(none));
    EXPECT_EQ(0, BitField_GetFirstSet(none, &index));
    EXPECT_EQ(-1, index);
    EXPECT_EQ(0, BitField_GetFirstClear(none, &index));
    EXPECT_EQ(-1, index);
    BitField_SetAll(none);
    BitField_Invert(none);
    EXPECT_EQ(0, SetCount(none));
    BitField_Delete(&none);
}

TEST_F(BitFieldTest, CombineExceptAndCopy) {
    struct Case {
        const char *name;
        // The first field is changed in place and the second is only read, which is why each row
        // builds both again.
        int (*op)(BitField *, const BitField *);
        const char *bytes;
    };
    // The operands are F0 80 and 30 C0. The second has bits 2, 3, 8 and 9: "and not" takes the
    // shared 2, 3 and 8 away and leaves C0 00, while "and" keeps just those three, 30 80.
    const Case cases[] = {
        {"or", BitField_Combine, "F0 C0"},
        {"and not", BitField_Except, "C0 00"},
        {"and", BitField_And, "30 80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BitField *a = NewField(10, {0, 1, 2, 3, 8});
        BitField *b = NewField(10, {2, 3, 8, 9});
        c.op(a, b);
        EXPECT_EQ(c.bytes, Hex(a));
        EXPECT_EQ(CountedBits(a), SetCount(a));
        BitField_Delete(&a);
        BitField_Delete(&b);
    }
    BitField *source = NewField(13, {0, 12});
    // Copying takes over the size as well: 3 bits become 13 and the old bit 1 is gone. Bit 12 is
    // the fifth bit of the second byte, hence 08.
    BitField *copy = NewField(3, {1});
    EXPECT_EQ(1, BitField_Copy(copy, source));
    EXPECT_EQ("80 08", Hex(copy));
    EXPECT_EQ(2, SetCount(copy));
    BitField_Delete(&source);
    BitField_Delete(&copy);
}

TEST_F(BitFieldTest, MisusesAreFatal) {
    struct Case {
        const char *name;
        // Expected not to return, so the fields a lambda makes are not deleted.
        void (*run)();
        const char *message;
    };
    // A negative index gives the same message form as one past the end, hence -1 >= 10. The
    // operand sizes are compared in bits: 16 and 9 both take two bytes and still mismatch.
    const Case cases[] = {
        {"bit_past_end", [] { BitField_SetBit(NewField(10), 10); },
         "Bit outside boundary 10 >= 10"},
        {"negative_bit", [] { BitField_IsSet(NewField(10), -1); }, "Bit outside boundary -1 >= 10"},
        {"clear_in_empty", [] { BitField_ClearBit(NewField(0), 0); },
         "Bit outside boundary 0 >= 0"},
        {"combine", [] { BitField_Combine(NewField(8), NewField(9)); },
         "Bit mismatch on combine \\(8 != 9\\)"},
        {"except", [] { BitField_Except(NewField(16), NewField(9)); },
         "Bit mismatch on except \\(16 != 9\\)"},
        {"and", [] { BitField_And(NewField(1), NewField(0)); }, "Bit mismatch on and \\(1 != 0\\)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CoreTest_ExpectFatal(
            c.name, [&](const char *) { c.run(); }, c.message);
    }
}

namespace {

// Records each grant as "<name>:<bit>".
struct Grants {
    std::vector<std::string> seen;
};

// Has to live until its grant, which for a waiter comes during a later unlock call.
struct Request {
    Grants *grants;
    const char *name;
};

// Runs for grants made at once and for later ones. The bit is -1 when a whole set was granted, and
// the chosen bit when any one was asked for.
void Record(BitFieldGate *, void *user, BitField *, int32_t bit) {
    Request *request = (Request *)user;
    request->grants->seen.push_back(std::string(request->name) + ":" + std::to_string(bit));
}

}  // namespace

TEST_F(BitFieldGateTest, GrantsAndQueues) {
    BitFieldGate *gate = nullptr;
    ASSERT_EQ(1, BitFieldGate_Create(&gate));
    ASSERT_EQ(1, BitFieldGate_Resize(gate, 10));
    Grants grants;

    // 3..5 locked: 4..6 waits and gets its whole set once 3..5 is unlocked.
    BitField *first = NewField(10, {3, 4, 5});
    BitField *second = NewField(10, {4, 5, 6});
    Request a{&grants, "a"}, b{&grants, "b"};
    // Returns 1 when the set is granted inside the call, with the callback already run, and 0 when
    // the request is queued.
    EXPECT_EQ(1, BitFieldGate_LockSet(gate, first, &a, Record));
    EXPECT_EQ(0, BitFieldGate_LockSet(gate, second, &b, Record));
    EXPECT_EQ(1, gate->PendingList.Count);
    BitFieldGate_Unlock(gate, 9);  // no waiter needs it
    EXPECT_EQ((std::vector<std::string>{"a:-1"}), grants.seen);
    // The release itself runs the waiter's callback before it returns, so the grant can be checked
    // on the next line.
    BitFieldGate_UnlockSet(gate, first);
    EXPECT_EQ((std::vector<std::string>{"a:-1", "b:-1"}), grants.seen);
    EXPECT_EQ(0, gate->PendingList.Count);
    // 0E is bits 4, 5 and 6: the grant locked the waiter's whole set, and bit 3 is free.
    EXPECT_EQ("0E 00", Hex(gate->Locked));
    BitFieldGate_UnlockSet(gate, second);

    // Any one of {2, 3} with 2 locked: 3 at once.
    grants.seen.clear();
    BitField *two = NewField(10, {2});
    BitField *twoThree = NewField(10, {2, 3});
    Request c{&grants, "c"}, d{&grants, "d"};
    EXPECT_EQ(1, BitFieldGate_LockSet(gate, two, &c, Record));
    EXPECT_EQ(1, BitFieldGate_LockAny(gate, twoThree, &d, Record));
    EXPECT_EQ((std::vector<std::string>{"c:-1", "d:3"}), grants.seen);
    BitFieldGate_Unlock(gate, 2);
    // The request for any of {2, 3} locked bit 3 alone, so that single bit is what must be given
    // back.
    BitFieldGate_Unlock(gate, 3);

    int32_t bits = 0;
    BitFieldGate_GetBitCount(gate, &bits);
    EXPECT_EQ(10, bits);
    BitFieldGate_Delete(&gate);
    EXPECT_EQ(nullptr, gate);
    for (BitField *bf : {first, second, two, twoThree}) BitField_Delete(&bf);
}

TEST_F(BitFieldGateTest, NewestFirstAndOverlap) {
    struct Case {
        const char *name;
        std::vector<int32_t> older, newer;
        std::vector<std::string> granted;  // after unlocking bit 0..3
        int32_t left;
    };
    // In the first row both sets fit, and the newer goes first. Freeing the bits one by one from 0
    // up, with a pass after each, would let old in first. In the second row new takes bit 2, which
    // old needs too, so old stays queued.
    const Case cases[] = {
        {"disjoint: both, newest first", {1}, {2}, {"new:-1", "old:-1"}, 0},
        {"overlapping: the older waits", {1, 2}, {2, 3}, {"new:-1"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BitFieldGate *gate = nullptr;
        BitFieldGate_Create(&gate);
        BitFieldGate_Resize(gate, 8);
        Grants grants;
        BitField *all = NewField(8, {0, 1, 2, 3});
        BitField *older = NewField(8, c.older), *newer = NewField(8, c.newer);
        Request hold{&grants, "hold"}, o{&grants, "old"}, n{&grants, "new"};
        BitFieldGate_LockSet(gate, all, &hold, Record);
        EXPECT_EQ(0, BitFieldGate_LockSet(gate, older, &o, Record));
        EXPECT_EQ(0, BitFieldGate_LockSet(gate, newer, &n, Record));
        // Drops the entry of the first lock, so that only grants made by the release are compared.
        grants.seen.clear();
        BitFieldGate_UnlockSet(gate, all);
        EXPECT_EQ(c.granted, grants.seen);
        EXPECT_EQ(c.left, gate->PendingList.Count);
        // Ending the newer lock lets the older one in.
        BitFieldGate_UnlockSet(gate, newer);
        EXPECT_EQ(0, gate->PendingList.Count);
        // By now older holds its set in both cases, so this leaves the gate with nothing locked.
        BitFieldGate_UnlockSet(gate, older);
        BitFieldGate_Delete(&gate);
        for (BitField *bf : {all, older, newer}) BitField_Delete(&bf);
    }
}

namespace {

// A callback that hands its bit straight back and asks again: the gate's
// lock is held, so this re-enters it on the same thread, and the nested pass
// may grant and free the waiter that the outer walk would visit next.
struct Relay {
    BitField *set;
    std::vector<int32_t> bits;
    // Requests still to be made; a relay is granted its starting value plus one times.
    int32_t again;
};

void RelayGranted(BitFieldGate *gate, void *user, BitField *set, int32_t bit) {
    Relay *relay = (Relay *)user;
    relay->bits.push_back(bit);
    // The bit is still locked by this very grant, so the new request queues instead of being
    // granted inside the call. Its grant comes from the unlock below.
    if (relay->again-- > 0)
        BitFieldGate_LockAny(gate, set, relay, RelayGranted);
    BitFieldGate_Unlock(gate, bit);
}

}  // namespace

TEST_F(BitFieldGateTest, CallbacksCallTheGateAgain) {
    BitFieldGate *gate = nullptr;
    BitFieldGate_Create(&gate);
    BitFieldGate_Resize(gate, 4);
    Grants grants;
    BitField *one = NewField(4, {1});
    Request hold{&grants, "hold"};
    BitFieldGate_LockSet(gate, one, &hold, Record);
    // The newest request goes first, and one made again is the newest. So relays[2] gets the bit
    // once, then relays[1] twice, then relays[0] three times: six grants, nested inside a single
    // unlock.
    Relay relays[3] = {{one, {}, 2}, {one, {}, 1}, {one, {}, 0}};
    // The gate keeps the address of each element as user data, so the array must stay in place
    // while requests wait.
    for (Relay &relay : relays) EXPECT_EQ(0, BitFieldGate_LockAny(gate, one, &relay, RelayGranted));
    BitFieldGate_Unlock(gate, 1);
    // Every request, the re-queued ones included, got bit 1 in turn.
    EXPECT_EQ((std::vector<int32_t>{1}), relays[2].bits);
    EXPECT_EQ((std::vector<int32_t>{1, 1}), relays[1].bits);
    EXPECT_EQ((std::vector<int32_t>{1, 1, 1}), relays[0].bits);
    EXPECT_EQ(0, gate->PendingList.Count);
    EXPECT_EQ(1, BitField_IsEmpty(gate->Locked));
    BitFieldGate_Delete(&gate);
    BitField_Delete(&one);
}

TEST_F(BitFieldGateTest, DeleteWithAWaiterIsFatal) {
    CoreTest_ExpectFatal(
        "gate_waiter",
        [](const char *) {
            BitFieldGate *gate = nullptr;
            BitFieldGate_Create(&gate);
            BitFieldGate_Resize(gate, 2);
            BitField *set = NewField(2, {0});
            // This request takes bit 0 and the next one has to wait for it, so one waiter is
            // queued when the gate is deleted. The callbacks ignore their user pointer, so null
            // will do.
            BitFieldGate_LockSet(gate, set, nullptr,
                                 [](BitFieldGate *, void *, BitField *, int32_t) {});
            BitFieldGate_LockSet(gate, set, nullptr,
                                 [](BitFieldGate *, void *, BitField *, int32_t) {});
            BitFieldGate_Delete(&gate);
        },
        "All bitfield gates not unlocked");
}
