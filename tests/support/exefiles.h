// exefiles.h - what the executable-reader tests share: a program's output
// (the peers and the fixture generators), and a file's bytes as a stream.
#pragma once

#include <string>
#include <vector>

#include "core/memstream.h"
#include "support/childprocess.h"

// The output (stdout and stderr) of argv run to its end.
inline std::string ExeTest_Run(const std::vector<std::string> &argv) {
    ChildProcess child;
    if (!child.Start(argv))
        return "";
    std::string output = child.ReadAll();
    child.Wait();
    return output;
}

// A memory stream over a copy of bytes, for the readers' stream forms.
struct ExeTestStream {
    std::string Bytes;
    MemoryStream *Memory = nullptr;
    Stream *S = nullptr;
    explicit ExeTestStream(const std::string &bytes) : Bytes(bytes) {
        MemoryStream_Create(&Memory);
        MemoryStream_AttachBuffer(Memory, Bytes.data(), (int32_t)Bytes.size(),
                                  (int32_t)Bytes.size());
        MemoryStream_GetStream(Memory, &S);
    }
    ~ExeTestStream() { MemoryStream_Delete(&Memory); }
    ExeTestStream(const ExeTestStream &) = delete;
    ExeTestStream &operator=(const ExeTestStream &) = delete;
};
