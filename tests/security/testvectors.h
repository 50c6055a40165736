// testvectors.h - reads the NIST/RFC "Key = Value" vector files (blank
// lines end a record, "[...]" lines start a section, '#' lines are
// comments) and converts hex.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/text.h"

namespace testvectors {

// Parses vector files into records and supplies the small helpers that tests need around them: hex
// conversion, repeatable random bytes, running a command and writing a file. Load trims each line,
// gathers fields into the current record and stores it at a blank line, a section line or the end
// of the file. Values stay text until a test passes them to Hex.
struct Record {
    std::string Section;  // the last "[...]" seen, without brackets
    std::map<std::string, std::string> Fields;
    bool Has(const std::string &key) const { return Fields.count(key) != 0; }
    // A missing key gives a shared empty string, the same answer as a key with an empty value; Has
    // tells the two apart. The reference to a found value lives only as long as the record does.
    const std::string &Get(const std::string &key) const {
        static const std::string empty;
        auto it = Fields.find(key);
        return it == Fields.end() ? empty : it->second;
    }
};

inline std::string Trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

inline std::string VectorDir() {
    return "/usr/lib/python3/dist-packages/cryptography_vectors/";
}

// Records of one file; an empty list when the file cannot be read.
inline std::vector<Record> Load(const std::string &relative) {
    std::vector<Record> out;
    std::ifstream in(VectorDir() + relative);
    std::string line, section;
    Record current;
    // Stores the record only if it has fields, so repeated blank lines add nothing, and starts the
    // next one in the same section.
    auto flush = [&]() {
        if (!current.Fields.empty())
            out.push_back(current);
        current = Record();
        current.Section = section;
    };
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty()) {
            flush();
            continue;
        }
        if (t[0] == '#')
            continue;
        if (t[0] == '[') {
            // Runs before the section changes, so the finished record keeps the section it was
            // read under.
            flush();
            // For "[L = 32]" the bracket is at 7 and six characters are taken, "L = 32". Without a
            // closing bracket the rest of the line is used.
            section = t.substr(1, t.find(']') - 1);
            current.Section = section;
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            continue;
        // Splits at the first '=', so later ones stay in the value. A key repeated within a record
        // keeps its last value.
        current.Fields[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
    }
    // The last record may end without a blank line.
    flush();
    return out;
}

// Stops at the first pair that is not hex and ignores an odd last digit, returning what it has so
// far: "0a1" gives the single byte 0a.
inline std::vector<uint8_t> Hex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int hi = String_HexDigitValue((unsigned char)hex[i]);
        int lo = String_HexDigitValue((unsigned char)hex[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        out.push_back((uint8_t)(hi * 16 + lo));
    }
    return out;
}

inline std::string ToHex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const std::vector<uint8_t> &v) {
    return ToHex(v.data(), v.size());
}

// Deterministic random bytes for tables of random cases (xorshift64*).
struct Rng {
    uint64_t State;
    // Zero is replaced by 1 because shifts and xors can never leave a zero state.
    explicit Rng(uint64_t seed) : State(seed ? seed : 1) {}
    uint64_t Next() {
        State ^= State >> 12;
        State ^= State << 25;
        State ^= State >> 27;
        return State * 2685821657736338717ull;
    }
    // Zero for n = 0, which avoids a division by zero; the generator does not advance then.
    uint32_t Below(uint32_t n) { return n ? (uint32_t)(Next() % n) : 0; }
    std::vector<uint8_t> Bytes(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto &b : v) b = (uint8_t)Next();
        return v;
    }
};

// Runs a shell command and answers its standard output ("" and ok false
// when it fails).
inline std::string Run(const std::string &command, bool *ok = nullptr) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        if (ok)
            *ok = false;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    // A command that exits nonzero still returns the output read so far; only ok reports the
    // failure.
    int status = pclose(p);
    if (ok)
        *ok = status == 0;
    return out;
}

inline bool WriteFile(const std::string &path, const void *data, size_t n) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = n == 0 || fwrite(data, 1, n, f) == n;
    // fclose stands first so that the file is closed even after a short write, and its result
    // counts because buffered bytes may fail only then.
    return fclose(f) == 0 && ok;
}

}  // namespace testvectors
