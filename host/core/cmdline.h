// cmdline.h - the process command line: a kept UTF-8 copy, its argument
// vector and the option queries every module reads its switches with.
//
// Options are "--name" or "--name=value"; a value (or a whole argument) with
// blanks or quotes is written in double quotes with inner quotes doubled.
// Names compare without regard to ASCII case.
//
// Threads: CmdLine_Init*/CmdLine_Deinit run once at the start and end of the
// process, on the main thread. The queries only read the text they are given
// and are safe on any thread. All pointer arguments must not be NULL (fatal
// "Pointer is NULL"), except where a parameter says it may be.
#pragma once

#include <stdint.h>

#define CMDLINE_MAXLENGTH 4096  // kept line: at most 4095 bytes and the NUL

// The argument vector, split once from the kept line. Taken from the C heap:
// it exists before the program's allocator does.
struct CmdLineArgV {
    int32_t Count;
    char **Values;
};
extern CmdLineArgV *GlobalArgV;  // NULL while not initialised

// Converts the UTF-16 line to UTF-8 (cut at 4095 bytes) and calls
// CmdLine_InitUtf8.
void CmdLine_Init(const uint16_t *wideCommandLine);
// Keeps the line (cut at 4095 bytes) and builds GlobalArgV. A second call is
// fatal.
void CmdLine_InitUtf8(const char *commandLine);
// Frees GlobalArgV. Fatal when not initialised.
void CmdLine_Deinit(void);

// Joins argv into one line that the queries below give back argument by
// argument: an argument (or the value of "--name=value") with blanks, control
// bytes or quotes is quoted with inner quotes doubled. Returns 0 when the line
// did not fit in size or an argument cannot be written so that it reads back
// unchanged (one that starts with a quote and holds a blank or ends in "=");
// out then holds the best form that fit.
int CmdLine_JoinArguments(int32_t argc, const char *const *argv, char *out, int32_t size);

// Copies the kept line into out, bounded by the smaller of size and 4096.
void CmdLine_Get(char *out, int32_t size);

// 1 when a token of commandLine, unquoted, is "--" and the name. Text inside
// the value of another option never counts.
int CmdLine_HasOption(const char *commandLine, const char *name);
// 1 when a token "--name=..." exists; out gets its value unquoted (bounded by
// max; empty for "--name="). 0 and an empty out when there is none.
int CmdLine_GetOptionValue(const char *commandLine, const char *name, char *out, int32_t max);
// Locates token index (from 0). count (may be NULL) gets the number of
// tokens; blanks at the end make no token. start/end delimit the token (end
// exclusive; a quoted token without its quotes). 1 when found.
int CmdLine_FindToken(const char *commandLine, int32_t index, int32_t *count, const char **start,
                      const char **end);
// Copies token index unquoted into out (max bytes); "--name=\"a b\"" gives
// "--name=a b". out is empty when there is no such token.
void CmdLine_GetToken(const char *commandLine, int32_t index, char *out, int32_t max);
// Number of tokens; 1 when it is not 0.
int CmdLine_GetTokenCount(const char *commandLine, int32_t *count);
// Points at the second token (the first argument after the program), on its
// opening quote when it is quoted. 0 when there is none.
int CmdLine_GetArguments(const char *commandLine, const char **start);
// Copies [start, end) into out (max bytes): a range that begins with a quote
// loses it and ends at the next single quote; a doubled quote gives one.
void CmdLine_UnquoteValue(const char *start, const char *end, char *out, int32_t max);
