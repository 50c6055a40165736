// Code and name tables: fallbacks and a few rows from each table.
#include <gtest/gtest.h>

#include "net/webget-codes.h"

namespace {

// Checks the functions that turn numeric codes into texts, with one row for each lookup: the
// function, the key and the text it must give. All four functions share a signature, so a single
// loop can call them through the pointer in the row. The second test pins some constants to their
// numbers and sweeps the range of error codes for gaps.
struct NameCase {
    const char *(*Lookup)(uint32_t);
    uint32_t Key;
    const char *Expected;
};

TEST(WebGetCodes, Lookups) {
    // Unknown keys give "Connect" for error names, "Unknown" for status texts and methods, and
    // "Idle" for states. The status texts cover both HTTP codes and the client's own, while the
    // error names do not know 404.
    const NameCase cases[] = {
        {WebGet_GetErrorName, 958, "Connect"},  // no such code
        {WebGet_GetErrorName, 0, "Connect"},
        {WebGet_GetErrorName, 990, "Connect"},
        {WebGet_GetErrorName, 950, "Connect"},
        {WebGet_GetErrorName, 957, "BlockedRedirect"},
        {WebGet_GetErrorName, 959, "SizeLimit"},
        {WebGet_GetErrorName, 964, "OS"},
        {WebGet_GetErrorName, 989, "Storage"},
        {WebGet_GetErrorName, 404, "Connect"},
        {WebGet_GetStatusText, 404, "Object not found"},
        {WebGet_GetStatusText, 964, "OS error"},
        {WebGet_GetStatusText, 418, "Unknown"},
        {WebGet_GetStatusText, 0, "Unknown"},
        {WebGet_GetStatusText, 505, "HTTP version not supported"},
        {WebGet_GetStatusText, 975, "Invalid offset/length"},
        {WebGet_GetStatusText, 988, "Error deflating vcdiff content"},
        {WebGet_GetStatusText, 989, "Storage"},
        {WebGet_GetStatusText, 958, "Unknown"},
        {WebGet_GetStateName, 10, "Idle"},
        {WebGet_GetStateName, 8, "ClientCertificateRequest"},
        {WebGet_GetStateName, 12, "Done"},
        {WebGet_GetStateName, 13, "Idle"},
        {WebGet_GetMethodName, 9, "Unknown"},
        {WebGet_GetMethodName, 1, "GET"},
        {WebGet_GetMethodName, 8, "CONNECT"},
    };
    for (const NameCase &c : cases) EXPECT_STREQ(c.Expected, c.Lookup(c.Key)) << c.Key;
}

TEST(WebGetCodes, ConstantsMatchTheirNames) {
    EXPECT_EQ(950, WEBGET_ERROR_CONNECT);
    EXPECT_EQ(964, WEBGET_ERROR_OS);
    EXPECT_EQ(987, WEBGET_ERROR_JSON);
    EXPECT_EQ(989, WEBGET_ERROR_STORAGE);
    EXPECT_EQ(6, WEBGET_PHASE_HEADER);
    // Every code from 950 to 989 except 958 has its own name and text.
    for (uint32_t code = 951; code <= 989; code++) {
        if (code == 958)
            continue;
        EXPECT_STRNE("Connect", WebGet_GetErrorName(code)) << code;
        EXPECT_STRNE("Unknown", WebGet_GetStatusText(code)) << code;
    }
}

}  // namespace
