// pipe.h - local named pipes: the platform's pipe ends and the Pipe object
// that shows one as a Stream.
//
// A pipe is a Unix stream socket in the pipe folder (Platform_GetPipePrefix:
// <runtime dir>/pipe/, 0700; the desktop user's when running as root). A
// name is one component of that folder; a path of more than
// PIPE_MAXPATHLENGTH bytes fails with 206 and is never cut.
//
// Server ends of one name in this process share one listening socket and
// take a connection each; until a client arrives, reads, peeks and writes
// answer 1 with a count of 0. A peer must run as our user, the desktop
// user or root, both ways: another peer is dropped with a log line.
// Transfers never wait (unless the pipe was opened blocking) and never
// raise SIGPIPE: no data yet answers 1 with a count of 0, a peer that left
// disconnects the pipe and answers 0.
//
// Threads: a pipe is used by one thread at a time (the main thread); the
// table of listening sockets is locked.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/stream.h"

#define PLATFORMPIPE_MAGIC 0x309a40cdu
#define PIPE_MAGIC 0xd37c58a8u

#define PIPE_NAMESIZE 320
#define PIPE_MAXPATHLENGTH 107  // a socket address holds 108 bytes with the NUL
#define PIPE_POLLSIZE 4096      // bytes one poll reads at most

// Open flags.
#define PLATFORMPIPE_OPENEXISTING 0x1  // connect as a client (else the server end)
#define PLATFORMPIPE_BLOCKING 0x2      // transfers wait (else they never do)

#define PLATFORMPIPE_CONNECTTRIES 20     // a busy server is retried this often
#define PLATFORMPIPE_CONNECTSLEEPMS 250  // this far apart

typedef struct PlatformPipe PlatformPipe;

// name: a full path in the pipe folder, or a bare name placed there.
int Platform_PipeOpen(PlatformPipe **out, const char *name, uint32_t bufferSize, uint32_t flags);
int Platform_PipeIsOpen(PlatformPipe *pipe);
// A null buffer gives the number of bytes waiting.
int Platform_PipePeek(PlatformPipe *pipe, void *buffer, int32_t size, int32_t *count);
int Platform_PipeRead(PlatformPipe *pipe, void *buffer, int32_t size, int32_t *count);
int Platform_PipeWrite(PlatformPipe *pipe, const void *data, int32_t size, int32_t *count);
int Platform_PipeFlush(PlatformPipe *pipe);       // 0 once disconnected
int Platform_PipeDisconnect(PlatformPipe *pipe);  // always 1; every later call answers 0
int Platform_PipeClose(PlatformPipe **pipe);      // always 1; clears *pipe
// The full path the pipe was opened with.
const char *Platform_PipeGetName(PlatformPipe *pipe);

// Test hook: called before each sleep of a client's busy retry, with the
// try that failed (1 first). NULL removes it.
typedef void (*PlatformPipeRetryHook)(const char *path, int32_t attempt);
void Platform_PipeSetRetryHook(PlatformPipeRetryHook hook);

// The Pipe object -------------------------------------------------------
typedef struct Pipe Pipe;

// Receives the object's notifications ("Pipe"/"Read" with {"buffer":...});
// the notification center's, set at start-up. Without one nothing fires.
typedef int (*PipeNotifyFunction)(const char *type, const char *name, const char *sender,
                                  const char *json);
void Pipe_SetNotifyFunction(PipeNotifyFunction function);

int Pipe_Create(Pipe **out);
int Pipe_Delete(Pipe **pipe);
int Pipe_SetName(Pipe *pipe, const char *name);  // the name without the pipe folder
int Pipe_GetName(Pipe *pipe, const char **name);
int Pipe_SetBufferSize(Pipe *pipe, uint32_t size);
int Pipe_GetBufferSize(Pipe *pipe, uint32_t *size);
int Pipe_SetOpenExisting(Pipe *pipe, int32_t openExisting);
int Pipe_GetOpenExisting(Pipe *pipe, int32_t *openExisting);
Stream *Pipe_GetStream(Pipe *pipe);

// Closes an open pipe, then opens "{PipePath}<name>": 1 when open.
int Pipe_Open(Pipe *pipe);
int Pipe_Start(Pipe *pipe);
int Pipe_IsOpen(Pipe *pipe);
int Pipe_Close(Pipe *pipe);
int Pipe_Peek(Pipe *pipe, void *buffer, int32_t size, int32_t *got);
int Pipe_Read(Pipe *pipe, void *buffer, int32_t size, int32_t *got);
int Pipe_Write(Pipe *pipe, const void *data, int32_t size, int32_t *written);
int Pipe_Flush(Pipe *pipe);
// Reads up to PIPE_POLLSIZE bytes and fires "Read" with them in Base64: at
// most one notification per call.
int Pipe_Poll(Pipe *pipe);
