// authservice.cpp - the switch and the checks it registers below.
#include "security/authservice.h"

#include "platform/process.h"
#include "platform/registry.h"
#include "runtime/interop.h"
#include "runtime/platformscript.h"
#include "security/auth.h"
#include "security/processchecks.h"

// Connects the signature switch to the lower layers by handing each a function or table to ask.
// Registration happens only after Authenticate_Init succeeds, so a refused start changes nothing;
// stopping withdraws the registrations in reverse order before the switch goes.
int Authenticate_Start(void) {
    if (!Authenticate_Init())
        return 0;
    Registry_SetEnabledFunction(Authenticate_Enabled);
    Interop_SetAuthenticateEnabledFunction(Authenticate_Enabled);
    Process_SetCheckTable(&AuthenticateProcessChecks);
    PlatformScript_SetCertificateCheck(Authenticate_CertificateFile);
    return 1;
}

int Authenticate_Stop(void) {
    PlatformScript_SetCertificateCheck(NULL);
    Process_SetCheckTable(NULL);
    Interop_SetAuthenticateEnabledFunction(NULL);
    Registry_SetEnabledFunction(NULL);
    return Authenticate_Deinit();
}
