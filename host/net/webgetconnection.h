// webgetconnection.h - one HTTP connection at a time with a queue of
// requests: proxy choice, name lookup on an I/O worker, TCP through an
// AsyncSocket, TLS for https (also inside a proxy's CONNECT tunnel),
// keep-alive and pipelining, and file URLs answered from the disk.
//
// Owner: the thread that created it, which pumps it with
// WebGetConnection_Process from its tick. Socket, lookup and file
// completions run on I/O workers; they only move bytes into the streams or
// the TLS client and wake the owner thread.
// A kept connection carries the next request only when that request's
// scheme, host, port and proxy are the ones it was opened for: a tunnel or
// TLS session made for one host never carries another host's request.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/meterrw.h"
#include "net/webgetrequest.h"

#define WEBGETCONNECTION_MAGIC 0x3c9e5a17u
#define WEBGETCONNECTION_TIMEOUT 15       // seconds without progress
#define WEBGETCONNECTION_FILEPIECE 16387  // one read of a file URL
#define WEBGETCONNECTION_PROXYSIZE 512
#define WEBGETCONNECTION_AUTHSIZE 8192             // a built authorization value
#define WEBGETCONNECTION_TLSROOM 18432             // room one TLS record needs, kept back
#define WEBGETCONNECTION_RECEIVESIZE (256 * 1024)  // the most one socket receive takes
#define WEBGETCONNECTION_STEPROUNDS 8              // steps one Process runs at most while woken
#define WEBGETCONNECTION_PIPELINEDEPTH 2           // one request goes while an answer arrives
#define WEBGETCONNECTION_PIPELINEMAX 32            // the deepest pipeline a connection keeps

typedef struct WebGetConnection WebGetConnection;

int WebGetConnection_Create(WebGetConnection **out);
// Ends every queued request as "Done"; completions in flight no longer
// reach the connection.
int WebGetConnection_Delete(WebGetConnection **connection);

// Queues the request (a reference is taken); a request the connection
// already holds is a programming error.
int WebGetConnection_AddRequest(WebGetConnection *connection, WebGetRequest *request);
// One step, and more (a few at most) while wakes came in during the last;
// 0 when a request failed in them.
int WebGetConnection_Process(WebGetConnection *connection);
// Pumps until the request is done; 1 when it reached "Done" while waiting.
int WebGetConnection_WaitForRequest(WebGetConnection *connection, WebGetRequest *request);
int WebGetConnection_IsBusy(WebGetConnection *connection);
// Ends every request (done callbacks run) and closes the connection.
int WebGetConnection_Reset(WebGetConnection *connection);
int WebGetConnection_GetError(WebGetConnection *connection, uint32_t *errorCode,
                              uint32_t *errorCodeEx);
int WebGetConnection_IsErrorFree(WebGetConnection *connection);

int WebGetConnection_SetUseProxy(WebGetConnection *connection, int on);
int WebGetConnection_DisablePrompts(WebGetConnection *connection);
int WebGetConnection_SetKeepAlive(WebGetConnection *connection, int on);
int WebGetConnection_GetKeepAlive(WebGetConnection *connection, int *on);
int WebGetConnection_SetPipelining(WebGetConnection *connection, int on);
int WebGetConnection_GetPipelining(WebGetConnection *connection, int *on);
// How many requests may be on the wire at once while pipelining, the one
// whose answer is arriving included (1 to WEBGETCONNECTION_PIPELINEMAX,
// clamped; default WEBGETCONNECTION_PIPELINEDEPTH). Above 2 the next
// requests go as soon as the one before is written, without waiting for
// an answer's header, so a server with answers queued never idles while the
// owner's thread is busy. Answers still complete in the queue's order; a
// connection that ends with requests unanswered sends them again on a new
// one (only GET and HEAD are pipelined).
int WebGetConnection_SetPipelineDepth(WebGetConnection *connection, int32_t depth);
int WebGetConnection_GetPipelineDepth(WebGetConnection *connection, int32_t *depth);
int WebGetConnection_SetReportError(WebGetConnection *connection, int on);
// Off: failures fire no "Error" notification. For a connection on a thread
// of its own: a notification fired there waits for the main thread, which
// may be waiting for that thread.
int WebGetConnection_SetNotify(WebGetConnection *connection, int on);
int WebGetConnection_SetTimeout(WebGetConnection *connection, int32_t seconds);
int WebGetConnection_GetTimeout(WebGetConnection *connection, int32_t *seconds);
int WebGetConnection_DisableProxyLocal(WebGetConnection *connection);
int WebGetConnection_GetMeter(WebGetConnection *connection, MeterRW **meter);

// The owner's own authorization values (proxy: 1 for Proxy-Authorization,
// 0 for Authorization); "" or NULL clears. They are kept across requests;
// a value the Authenticate step built for a challenge goes first, until a
// new URL forgets it.
int WebGetConnection_SetAuthValue(WebGetConnection *connection, int proxy, const char *value);

// Credentials and client certificates. Asking fires "CredentialRequest" or
// "ClientCertificateRequest" (class "WebGetConnection", the connection as
// sender) on the owner thread; the answers are the notifications
// "CredentialResponse" and "ClientCertificateResponse" sent to the
// connection, or the webget.h functions from any thread.
// The credential source of both authentications: 1 when a question is
// under way or cannot be made (then the caller has no credentials).
int WebGetConnection_RequestCredentials(WebGetConnection *connection, uint32_t kind,
                                        const char *host, const char *realm, const char *user,
                                        const char *password);
// allowed: the process may still ask and this connection's prompts are on.
int WebGetConnection_CanPromptUser(WebGetConnection *connection, int *allowed);
// From any thread: leaves a note and wakes the owner, whose next step
// releases the parked request. user NULL: cancelled (the next challenge
// fails with 972); else the answer, used for that kind, host and realm
// before the credential store.
int WebGetConnection_ResumeCredential(WebGetConnection *connection, uint32_t kind, const char *host,
                                      const char *realm, const char *user, const char *password);
// cancelled: the next certificate request fails with 973.
int WebGetConnection_ResumeCertificate(WebGetConnection *connection, int cancelled);

// The remote address of the current or last connection (network order).
int WebGetConnection_GetRemoteAddress(WebGetConnection *connection, uint32_t *address,
                                      uint16_t *port);

// The error report: the log line (when reporting is on) and "Error".
int WebGetConnection_ReportError(WebGetConnection *connection, WebGetRequest *request,
                                 uint32_t errorCode, uint32_t errorCodeEx);

// Tracing ("WebGetConnection" verbose, or forced).
int WebGetConnection_Print(WebGetConnection *connection, const char *format, ...);
int WebGetConnection_PrintAlways(WebGetConnection *connection, const char *format, ...);
int WebGetConnection_SetPrintForced(WebGetConnection *connection, int on);
int WebGetConnection_GetPrintForced(WebGetConnection *connection, int *on);
// Lines go on to target's print function (the invoker's trace) as they
// are; NULL: back to the developer log. The target must outlive the
// connection or be unset first.
int WebGetConnection_SetPrintToInvoker(WebGetConnection *connection, TraceContext *target);
int WebGetConnection_GetTrace(WebGetConnection *connection, TraceContext **trace);
// A TracePrintFunction whose context is the TraceContext the lines go on to.
void WebGetConnection_PrintThrough(void *context, const char *format, ...);
// Writes a header block to the trace with the values of credentials and
// cookies shown as "(hidden)".
int WebGetConnection_DumpHeaders(WebGetConnection *connection, const char *headers);
// The same filtering into out (size bytes), for tests and other dumps.
int WebGetConnection_HideSecrets(const char *headers, char *out, int32_t size);
