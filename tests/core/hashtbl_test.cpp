// Hash table: the hashes against an independently generated fixture, the
// table operations, the key kinds and the refusal of keys that do not fit.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/hashtbl.h"
#include "core/pool.h"
#include "support/core_fixture.h"

using HashTableTest = CoreTest;

// Checks the hash functions against known values and a fixture file, then the table built on them:
// storing, finding, iterating, removing and clearing. FromHex decodes the fixture's keys, where
// "-" stands for the empty key, since stream extraction would skip a blank field. The table hands
// back the caller's own value pointers, so tests compare addresses. A table for other kinds of key
// needs its key size, copy, hash and compare functions set to match before the first entry goes
// in.
static std::string FromHex(const std::string &hex) {
    std::string out;
    if (hex == "-")
        return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The empty string returns the FNV-1a starting value unchanged, so the first check covers the
// constant and the others the loop.
TEST_F(HashTableTest, Fnv1aBeforeTheMix) {
    EXPECT_EQ(0x811c9dc5u, HashTable_Fnv1a(""));
    EXPECT_EQ(0xe40c292cu, HashTable_Fnv1a("a"));
    EXPECT_EQ(0xbf9cf968u, HashTable_Fnv1a("foobar"));
}

TEST_F(HashTableTest, HashesMatchTheGeneratedFixture) {
    std::ifstream in(HOST_SOURCE_DIR "/tests/core/data/hashtbl_hashes.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int keys = 0, numbers = 0;
    // The first field tells the kind of line: "k" has a key and three hashes, "n" a number and its
    // hash. Lines of another kind are passed over.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "k") {
            std::string hex;
            uint32_t fnv, text, nocase;
            // The key is read as text. The hex setting then stays on for the three hashes.
            fields >> hex >> std::hex >> fnv >> text >> nocase;
            std::string key = FromHex(hex);
            SCOPED_TRACE(hex);
            EXPECT_EQ(fnv, HashTable_Fnv1a(key.c_str()));
            EXPECT_EQ(text, HashTable_HashString(nullptr, nullptr, key.c_str()));
            // The variant for stored text pointers must hash the text and not the address, hence
            // the same expected value.
            EXPECT_EQ(text, HashTable_HashStringPointer(nullptr, nullptr, key.c_str()));
            EXPECT_EQ(nocase, HashTable_HashStringNoCase(nullptr, nullptr, key.c_str()));
            keys++;
        } else if (kind == "n") {
            uint32_t number, mixed;
            fields >> std::hex >> number >> mixed;
            // The number travels in the pointer argument itself; nothing is dereferenced.
            EXPECT_EQ(mixed,
                      HashTable_HashInteger(nullptr, nullptr, (const void *)(uintptr_t)number))
                << number;
            numbers++;
        }
    }
    // Without these lower bounds an empty or wrongly parsed fixture would pass with nothing
    // checked.
    EXPECT_GT(keys, 200);
    EXPECT_GT(numbers, 100);
    // "a" and "A" differ, except without regard to case.
    EXPECT_NE(HashTable_HashText("a"), HashTable_HashText("A"));
    EXPECT_EQ(HashTable_HashTextNoCase("a"), HashTable_HashTextNoCase("A"));
}

TEST_F(HashTableTest, SetGetRemoveAndCount) {
    HashTable *table = nullptr;
    ASSERT_TRUE(HashTable_Create(&table));
    int values[3] = {1, 2, 3};
    EXPECT_TRUE(HashTable_Set(table, "one", &values[0]));
    EXPECT_TRUE(HashTable_Set(table, "one", &values[1]));  // replaces
    int32_t count = 0;
    HashTable_GetCount(table, &count);
    // Setting an existing key replaces its value and adds no entry.
    EXPECT_EQ(1, count);
    void *value = nullptr;
    EXPECT_TRUE(HashTable_Get(table, "one", &value));
    EXPECT_EQ(&values[1], value);
    EXPECT_FALSE(HashTable_Get(table, "ONE", &value));  // case matters by default
    // A failed lookup clears the result, which still held the address from the successful one.
    EXPECT_EQ(nullptr, value);
    HashTableEntry *entry = nullptr;
    EXPECT_TRUE(HashTable_FindEntry(table, "one", &entry));
    void *key = nullptr;
    HashTable_GetEntryKeyValue(table, entry, &key, &value);
    EXPECT_STREQ("one", (const char *)key);
    EXPECT_FALSE(HashTable_Remove(table, "two"));
    HashTable_GetCount(table, &count);
    EXPECT_EQ(1, count);
    EXPECT_TRUE(HashTable_Remove(table, "one"));
    EXPECT_FALSE(HashTable_Contains(table, "one"));
    HashTable_GetCount(table, &count);
    EXPECT_EQ(0, count);
    HashTable_Delete(&table);
    // Deleting also clears the caller's pointer.
    EXPECT_EQ(nullptr, table);
}

TEST_F(HashTableTest, IterationVisitsEachEntryOnceAndSurvivesRemoval) {
    HashTable *table = nullptr;
    HashTable_Create(&table);
    HashTableEntry *entry = nullptr;
    EXPECT_FALSE(HashTable_GetFirst(table, &entry));
    EXPECT_EQ(nullptr, entry);
    // Many keys, so chains of several entries occur in some buckets.
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; i++) keys.push_back("key" + std::to_string(i));
    // Each value is the address of its own key string. This needs the vector to be complete first,
    // since growing it would move the strings.
    for (const std::string &k : keys) HashTable_Set(table, k.c_str(), (void *)&k);
    // A multiset keeps duplicates, so an entry visited twice makes the final comparison fail.
    std::multiset<std::string> seen;
    for (int found = HashTable_GetFirst(table, &entry); found;) {
        HashTableEntry *next = nullptr;
        // The successor is fetched while the entry is still in the table; after the removal below,
        // the entry can no longer lead to it.
        found = HashTable_GetNext(table, entry, &next);
        void *key = nullptr, *value = nullptr;
        HashTable_GetEntryKeyValue(table, entry, &key, &value);
        // Copies the key text before the removal, because the key is stored with the entry.
        seen.insert((const char *)key);
        EXPECT_EQ(*(const std::string *)value, (const char *)key);
        HashTable_Remove(table, (const char *)key);  // removal after taking the successor
        entry = next;
    }
    EXPECT_EQ(std::multiset<std::string>(keys.begin(), keys.end()), seen);
    int32_t count = -1;
    HashTable_GetCount(table, &count);
    EXPECT_EQ(0, count);
    HashTable_Delete(&table);
}

TEST_F(HashTableTest, KeysThatDoNotFitAreRefused) {
    HashTable *table = nullptr;
    HashTable_Create(&table);
    int value = 0;
    // With the terminator, 319 characters fill the default key size of 320 bytes exactly; one more
    // is refused.
    std::string fits(319, 'k');
    std::string tooLong(320, 'k');
    EXPECT_TRUE(HashTable_Set(table, fits.c_str(), &value));
    EXPECT_TRUE(HashTable_Contains(table, fits.c_str()));
    EXPECT_FALSE(HashTable_Set(table, tooLong.c_str(), &value));
    EXPECT_FALSE(HashTable_Contains(table, tooLong.c_str()));  // not found by its cut form
    // Starts as a valid address so that the clearing by the failed lookup is visible.
    void *found = &value;
    EXPECT_FALSE(HashTable_Get(table, tooLong.c_str(), &found));
    EXPECT_EQ(nullptr, found);
    EXPECT_FALSE(HashTable_Remove(table, tooLong.c_str()));
    // A smaller key size moves the limit and empties the table.
    HashTable_SetKeySize(table, 8);
    int32_t count = -1;
    HashTable_GetCount(table, &count);
    EXPECT_EQ(0, count);
    // Seven characters and the terminator fill the new size of 8.
    EXPECT_TRUE(HashTable_Set(table, "1234567", &value));
    EXPECT_FALSE(HashTable_Set(table, "12345678", &value));
    HashTable_Delete(&table);
}

// Size, copy, hash and compare form one setting: a compare that ignores case needs a hash that
// does too, or equal keys would land in different buckets.
TEST_F(HashTableTest, KeyKinds) {
    struct Setup {
        const char *name;
        // Bytes kept per key: room for the text itself, or only for its address in the two pointer
        // setups.
        uint32_t keySize;
        HashTableKeyCopyFunction copy;
        HashTableHashFunction hash;
        HashTableCompareFunction compare;
    };
    const Setup setups[] = {
        {"nocase", 64, HashTable_CopyString, HashTable_HashStringNoCase,
         HashTable_CompareStringNoCase},
        {"text pointer", sizeof(char *), HashTable_CopyBytes, HashTable_HashStringPointer,
         HashTable_CompareStringPointer},
        {"text pointer nocase", sizeof(char *), HashTable_CopyBytes, HashTable_HashStringNoCase,
         HashTable_CompareStringPointerNoCase},
    };
    // The stored texts outlive the entries of the pointer tables.
    static const char kStored[] = "Dictionary";
    for (const Setup &s : setups) {
        SCOPED_TRACE(s.name);
        HashTable *table = nullptr;
        HashTable_Create(&table);
        HashTable_SetKeySize(table, s.keySize);
        HashTable_SetKeyCopy(table, s.copy);
        HashTable_SetHash(table, s.hash);
        HashTable_SetCompare(table, s.compare);
        int value = 0;
        EXPECT_TRUE(HashTable_Set(table, kStored, &value));
        // Same text at another address, so a match shows that the table compares the text and not
        // the pointer.
        std::string copy = "Dictionary";
        EXPECT_TRUE(HashTable_Contains(table, copy.c_str()));
        // Of the three setups only the plain text pointer one distinguishes case.
        bool caseBlind = s.compare != HashTable_CompareStringPointer;
        EXPECT_EQ(caseBlind, (bool)HashTable_Contains(table, "DICTIONARY"));
        EXPECT_FALSE(HashTable_Contains(table, "Dictionar"));
        HashTable_Delete(&table);
    }
}

TEST_F(HashTableTest, IntegerAndPointerKeys) {
    HashTable *table = nullptr;
    HashTable_Create(&table);
    // The key is the pointer value itself, so its eight bytes on a 64-bit host are stored and
    // compared, not what it points to. That is why nullptr can serve as an ordinary key.
    HashTable_SetKeySize(table, sizeof(void *));
    HashTable_SetKeyCopy(table, HashTable_CopyBytes);
    HashTable_SetHash(table, HashTable_HashInteger);
    HashTable_SetCompare(table, HashTable_CompareInteger);
    // Pointers that share their low 32 bits are still different keys.
    std::vector<const void *> keys = {(const void *)(uintptr_t)0x100000010ull,
                                      (const void *)(uintptr_t)0x200000010ull,
                                      (const void *)(uintptr_t)0x10, &table, nullptr};
    // One value per key, so a lookup that confuses two keys returns the wrong address.
    std::vector<int> values(keys.size());
    for (size_t i = 0; i < keys.size(); i++) EXPECT_TRUE(HashTable_Set(table, keys[i], &values[i]));
    int32_t count = 0;
    HashTable_GetCount(table, &count);
    EXPECT_EQ((int32_t)keys.size(), count);
    for (size_t i = 0; i < keys.size(); i++) {
        void *value = nullptr;
        EXPECT_TRUE(HashTable_Get(table, keys[i], &value));
        EXPECT_EQ(&values[i], value);
    }
    // Shares its low 32 bits with two stored keys and must still not be found.
    EXPECT_FALSE(HashTable_Contains(table, (const void *)(uintptr_t)0x300000010ull));
    HashTable_Delete(&table);
}

TEST_F(HashTableTest, ClearKeepsChunksAndReleaseFreesThem) {
    HashTable *table = nullptr;
    HashTable_Create(&table);
    int value = 0;
    for (int i = 0; i < 25; i++) HashTable_Set(table, std::to_string(i).c_str(), &value);
    int64_t total = 0;
    Pool_GetTotalSize(table->EntryPool, &total);
    EXPECT_GT(total, 0);
    HashTable_Clear(table);
    int64_t after = 0;
    Pool_GetTotalSize(table->EntryPool, &after);
    // Clearing empties the table but keeps the pool's memory, so the total stays the same.
    EXPECT_EQ(total, after);
    for (int i = 0; i < 25; i++) HashTable_Set(table, std::to_string(i).c_str(), &value);
    Pool_GetTotalSize(table->EntryPool, &after);
    EXPECT_EQ(total, after);  // the same chunks served again
    HashTable_ClearAndRelease(table);
    Pool_GetTotalSize(table->EntryPool, &after);
    // This form gives the memory back as well, which brings the total to 0.
    EXPECT_EQ(0, after);
    HashTable_Delete(&table);
}

// A table sized for many entries: every key is found, iteration sees each
// once, and clearing hands every entry back to the pool (none live after).
TEST_F(HashTableTest, LargerBucketCountsKeepEveryOperation) {
    // The outer values test the limits: 0 is raised to at least the default count and 0xFFFFFFFF
    // is held to the maximum.
    const uint32_t counts[] = {0, 512, 4096, 50000, 0xFFFFFFFFu};
    for (uint32_t buckets : counts) {
        SCOPED_TRACE(buckets);
        HashTable *table = nullptr;
        HashTable_Create(&table);
        int value = 0;
        // A marker entry whose fate shows whether the change of bucket count emptied the table.
        HashTable_Set(table, "dropped", &value);
        HashTable_SetBucketCount(table, buckets);
        // A changed count empties the table; the default count keeps it.
        EXPECT_EQ(table->BucketCount == HASHTABLE_BUCKETCOUNT,
                  (uint32_t)HashTable_Contains(table, "dropped"));
        // Removes the marker if it survived, so that the count of visited entries below is exactly
        // 20000.
        HashTable_Remove(table, "dropped");
        EXPECT_GE(table->BucketCount, (uint32_t)HASHTABLE_BUCKETCOUNT);
        EXPECT_LE(table->BucketCount, (uint32_t)HASHTABLE_MAXBUCKETCOUNT);
        std::vector<std::string> keys;
        for (int i = 0; i < 20000; i++) keys.push_back("Name" + std::to_string(i));
        for (const std::string &k : keys) ASSERT_TRUE(HashTable_Set(table, k.c_str(), (void *)&k));
        for (const std::string &k : keys) {
            void *found = nullptr;
            ASSERT_TRUE(HashTable_Get(table, k.c_str(), &found));
            ASSERT_EQ(&k, found);
        }
        int32_t visited = 0;
        HashTableEntry *entry = nullptr;
        // The same variable is passed as the current entry and as the result, so GetNext has to
        // read the successor before it overwrites the result.
        for (int more = HashTable_GetFirst(table, &entry); more;
             more = HashTable_GetNext(table, entry, &entry))
            visited++;
        EXPECT_EQ(20000, visited);
        // Clears entries spread over many buckets; the count and the lookup below would show a
        // bucket that was missed.
        HashTable_Clear(table);
        int32_t count = -1;
        HashTable_GetCount(table, &count);
        EXPECT_EQ(0, count);
        EXPECT_FALSE(HashTable_Contains(table, "Name7"));
        HashTable_Set(table, "again", &value);  // the pool serves members again
        EXPECT_TRUE(HashTable_Contains(table, "again"));
        HashTable_Delete(&table);
    }
}

using HashTableDeathTest = HashTableTest;

TEST_F(HashTableDeathTest, NullValueIsFatal) {
    // The statement runs in a child process, so its exit with code 1 does not end the test run.
    // The flag sends the message to the error output, where the expected text is matched.
    EXPECT_EXIT(
        {
            HashTable *table = nullptr;
            HashTable_Create(&table);
            Debug_SetFlags(nullptr, DEBUG_CMDLINE);
            HashTable_Set(table, "k", nullptr);
        },
        ::testing::ExitedWithCode(1), "ABORT: Pointer is NULL\n");
}
