// authservice.h - the signature-check switch as a start-up service: the
// switch itself, and its checks registered with the lower layers that ask
// them and cannot name this one (the registry whitelist, plug-in libraries,
// the Process object's file checks, page script's certificate-file check).
// Threads: main thread, at start-up and shutdown.
#pragma once

// Authenticate_Init, then the registrations; 0 when the switch exists.
int Authenticate_Start(void);
// The registrations withdrawn, then Authenticate_Deinit.
int Authenticate_Stop(void);
