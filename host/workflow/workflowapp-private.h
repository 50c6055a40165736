// workflowapp-private.h - the application object shared by its three
// source files: lifecycle and tick (workflowapp.cpp), configuration
// (workflowapp-config.cpp) and the script-class services
// (workflowapp-services.cpp).
#pragma once

#include "workflow/workflowapp.h"

#define WORKFLOWAPP_RUNNINGNAMESIZE 240  // a running task's name as recorded

struct WorkflowApp {
    ClassHeader Class;
    // The notification end point to the other process comes here.
    struct NotificationEndPoint *EndPoint;
    MeterRW *LocalLimiter;   // under the root meter: local transfers
    MeterRW *RemoteLimiter;  // the same for remote transfers
    Dictionary *Statistics;  // rebuilt every second
    Dictionary *Status;      // kept equal to Statistics; its callbacks set StatusChanged
    uint32_t StatusChanged;
    double NextStatisticsTime;
    struct Config *Config;
    uint32_t ShutdownCompleting;  // set when the end point disconnected
    uint32_t Done;                // read by the worker loop
    uint32_t Worker;              // "--wfworker"
    uint32_t ShutdownRequested;
    char WebCredentialHost[2][WORKFLOWAPP_CREDENTIALTEXTSIZE];  // last target per access type
    char WebCredentialRealm[2][WORKFLOWAPP_CREDENTIALTEXTSIZE];
    Dictionary *Macros;             // unique keys, ASCII case ignored
    Dictionary *SavedShutdownInfo;  // a deferred request's info, or NULL
    char ShutdownSender[CLASS_INSTANCEIDSIZE];
    Dictionary *RunningTasks;  // instance id -> name
    Dictionary *RemoteTasks;   // the running tasks the peer process reported
    double StartTime;
    char CommandLine[WORKFLOWAPP_COMMANDLINESIZE];
    char ImplodePath[WORKFLOWAPP_IMPLODEPATHSIZE];
    uint32_t ObservingOptions;  // the Config's "OptionChanged" is observed
};

// The live application, or NULL (every getter then answers 0).
WorkflowApp *WorkflowApp_Get(void);
// Called by LoadConfig and Destroy.
int WorkflowApp_ObserveOptions(WorkflowApp *app);
int WorkflowApp_UnobserveOptions(WorkflowApp *app);
// The 21 defaults into the Config (creation).
int WorkflowApp_LoadDefaults(Config *config);
