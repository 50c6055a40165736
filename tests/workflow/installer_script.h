// installer_script.h - a scripted installer service for the runner and MSI
// task tests: it records what the runner set up, plays recorded (kind,
// text) messages from a fixture into the external UI handler, answers 1602
// once the handler cancelled, and otherwise returns the given result.
//
// Fixture lines: the kind's name as the log writes it ("Progress",
// "ActionStart", "Fatal exit", ... and "Unknown" for a kind 0x0F), a tab
// and the text; "#" starts a comment. A line "Gate" makes the service wait
// there until its thread is asked to stop, as an installer waits on a
// dialog while the user leaves.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "support/testfiles.h"
#include "workflow/msinstaller.h"

struct InstallerScriptMessage {
    uint32_t Kind = 0;
    std::string Text;
    bool Gate = false;
};

struct InstallerScript {
    std::vector<InstallerScriptMessage> Messages;
    int32_t Result = 0;
    // What the runner did, written on the runner's thread and read by the
    // test after the thread ended.
    int32_t UILevel = -1;
    uint32_t LogMode = 0xFFFFFFFFu;
    std::string LogPath;
    uint32_t LogAttributes = 0;
    uint32_t Filter = 0;
    std::string Package, Properties;
    std::vector<int32_t> Answers;
    int32_t Returned = -1;
    std::atomic<int> AtGate{0};
    InstallerUIHandler Handler = nullptr;
    void *HandlerContext = nullptr;
    // Back to a fresh script; only while no runner plays it.
    void Reset() {
        Messages.clear();
        Result = 0;
        UILevel = -1;
        LogMode = 0xFFFFFFFFu;
        LogPath.clear();
        LogAttributes = 0;
        Filter = 0;
        Package.clear();
        Properties.clear();
        Answers.clear();
        Returned = -1;
        AtGate = 0;
        Handler = nullptr;
        HandlerContext = nullptr;
    }
};

inline uint32_t InstallerScript_Kind(const std::string &name) {
    static const char *const names[] = {
        "Fatal exit", "Error",         "Warning",        "User",        "Info",
        "FilesInUse", "ResolveSource", "OutOfDiskSpace", "ActionStart", "ActionData",
        "Progress",   "CommonData",    "Initialize",     "Terminate",   "ShowDialog"};
    for (uint32_t i = 0; i < sizeof(names) / sizeof(names[0]); i++)
        if (name == names[i])
            return i << 24;
    return 0x0F000000u;
}

inline std::vector<InstallerScriptMessage> InstallerScript_Load(const char *fixture) {
    std::vector<InstallerScriptMessage> messages;
    const std::string text =
        CoreTest_ReadFile(std::string(HOST_SOURCE_DIR) + "/tests/workflow/fixtures/" + fixture);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        InstallerScriptMessage message;
        if (line == "Gate") {
            message.Gate = true;
        } else {
            const size_t tab = line.find('\t');
            message.Kind = InstallerScript_Kind(line.substr(0, tab));
            message.Text = tab == std::string::npos ? "" : line.substr(tab + 1);
        }
        messages.push_back(message);
    }
    return messages;
}

inline int32_t InstallerScript_SetInternalUI(void *context, int32_t level) {
    ((InstallerScript *)context)->UILevel = level;
    return 0;
}

inline int32_t InstallerScript_EnableLog(void *context, uint32_t mode, const char *path,
                                         uint32_t attributes) {
    InstallerScript *script = (InstallerScript *)context;
    script->LogMode = mode;
    script->LogPath = path != nullptr ? path : "<none>";
    script->LogAttributes = attributes;
    return 0;
}

inline int32_t InstallerScript_SetExternalUI(void *context, InstallerUIHandler handler,
                                             uint32_t filter, void *handlerContext) {
    InstallerScript *script = (InstallerScript *)context;
    script->Handler = handler;
    script->Filter = filter;
    script->HandlerContext = handlerContext;
    return 0;
}

inline int32_t InstallerScript_InstallProduct(void *context, const char *package,
                                              const char *properties) {
    InstallerScript *script = (InstallerScript *)context;
    script->Package = package;
    script->Properties = properties;
    script->Returned = script->Result;
    for (const InstallerScriptMessage &message : script->Messages) {
        if (message.Gate) {
            script->AtGate = 1;
            while (!Thread_WaitForStop(1)) {
            }
            continue;
        }
        const int32_t answer =
            script->Handler(script->HandlerContext, message.Kind, message.Text.c_str());
        script->Answers.push_back(answer);
        if (answer == MSINSTALLER_ANSWER_CANCEL) {
            script->Returned = MSINSTALLER_RESULT_USEREXIT;
            break;
        }
    }
    return script->Returned;
}

inline const InstallerService InstallerScriptService = {
    "script",
    1,                               // Available
    InstallerScript_SetInternalUI,   // SetInternalUI
    InstallerScript_EnableLog,       // EnableLog
    InstallerScript_SetExternalUI,   // SetExternalUI
    InstallerScript_InstallProduct,  // InstallProduct
};

// Ends the test program when a wait that must end does not: a deadlock
// shows as a failure within the limit instead of a hang.
class InstallerWatchdog {
   public:
    InstallerWatchdog(const char *what, int seconds) : What(what) {
        Thread = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(Lock);
            if (!Done.wait_for(lock, std::chrono::seconds(seconds), [this] { return Finished; })) {
                fprintf(stderr, "FAILED: %s did not return within %d s\n", What, seconds);
                fflush(stderr);
                _exit(1);
            }
        });
    }
    ~InstallerWatchdog() {
        {
            std::lock_guard<std::mutex> lock(Lock);
            Finished = true;
        }
        Done.notify_all();
        Thread.join();
    }

   private:
    const char *What;
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    std::thread Thread;
};
