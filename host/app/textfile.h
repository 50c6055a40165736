// textfile.h - local text files for page script: TextFileReader streams a
// file as text, one chunk per main tick, through "TextFileReader"
// notifications ("Start", "Read" {"text":...}, "Complete" {"successful":...});
// TextFileWriter opens a file without truncating it, writes text at its
// position and cuts the file there when it closes. The classes
// "ORB.TextFileReader" and "ORB.TextFileWriter" are their script side.
//
// Each "Read" text is the chunk's bytes as UTF-8 with its full length: a NUL
// is written as \u0000, a character cut by the chunk boundary is carried
// into the next chunk whole, and bytes that are not UTF-8 become U+FFFD.
// Owner: its creator (reference counted). Threads: main thread only.
#pragma once

#include <stdint.h>

#define TEXTFILEREADER_MAGIC 0xd5bb582bu
#define TEXTFILEWRITER_MAGIC 0x75c2fcf6u
#define TEXTFILE_PATHSIZE 320
#define TEXTFILE_BUFFERSIZE 4096                   // at creation
#define TEXTFILE_MINBUFFERSIZE 2                   // a chunk holds at least one byte
#define TEXTFILE_MAXBUFFERSIZE (16 * 1024 * 1024)  // so script cannot make us allocate more

typedef struct TextFileReader TextFileReader;
typedef struct TextFileWriter TextFileWriter;

int TextFileReader_Create(TextFileReader **out);
int TextFileReader_Delete(TextFileReader **reader);  // closes the file; clears *reader
// 2 to TEXTFILE_MAXBUFFERSIZE, else refused (0); read each step: size - 1
// bytes. A reader already reading keeps the size it started with.
int TextFileReader_SetBufferSize(TextFileReader *reader, int32_t size);
int32_t TextFileReader_GetBufferSize(TextFileReader *reader);
// A name of TEXTFILE_PATHSIZE bytes or more is refused.
int TextFileReader_SetFileName(TextFileReader *reader, const char *name);
int TextFileReader_GetFileName(TextFileReader *reader, char *out, int32_t capacity);
int64_t TextFileReader_GetFileSize(TextFileReader *reader);   // as opened
int64_t TextFileReader_GetBytesLeft(TextFileReader *reader);  // size minus bytes read
// Opens the file (one attempt) and fires "Start"; 0 when it was already
// open (nothing changes) or did not open ("Complete" false, no "Start").
int TextFileReader_Start(TextFileReader *reader);
// One chunk while reading; the end fires "Complete". The file stays open:
// a reader runs once.
int TextFileReader_Process(TextFileReader *reader);
int TextFileReader_IsReading(TextFileReader *reader);

int TextFileWriter_Create(TextFileWriter **out);
int TextFileWriter_Delete(TextFileWriter **writer);  // closes an open file
// Write access only, the file kept as it is; 0 when one is open already.
int TextFileWriter_Open(TextFileWriter *writer, const char *name);
// Bytes written at the current position through *written.
int TextFileWriter_Write(TextFileWriter *writer, const char *text, int32_t length,
                         int32_t *written);
// Cuts the file at the current position, then closes it.
int TextFileWriter_Close(TextFileWriter *writer);

// The two script classes in the host's class library.
int TextFile_RegisterClasses(void);
int TextFile_UnregisterClasses(void);
