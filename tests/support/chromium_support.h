// chromium_support.h - what the Chromium engine's tests share: turning the
// engine's pipe the way the host loop does, and walking the target list a
// "Target.getTargets" reply carries.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>

#include "browser/chromium/chromiumruntime.h"
#include "browser/chromium/devtoolsclient.h"
#include "core/dictionary.h"

// Waits up to pollMs for the browser's pipe, then runs step, until done()
// holds (true) or seconds pass or the engine is gone (false).
template <typename Done, typename Step>
bool ChromiumTest_Pump(Done done, int seconds, int pollMs, Step step) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        int fd = ChromiumRuntime_GetReadFd();
        if (fd < 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        step(poll(&p, 1, pollMs) > 0, fd);
    }
    return true;
}

// Calls visit with each target's info of a "Target.getTargets" reply.
inline void ChromiumTest_ForEachTarget(const DevToolsReply *reply,
                                       const std::function<void(Dictionary *)> &visit) {
    Dictionary *infos = nullptr;
    if (reply->Result == nullptr || !Dictionary_GetList(reply->Result, "targetInfos", &infos))
        return;
    Dictionary *info = nullptr;
    for (int32_t i = 0; Dictionary_GetDictionaryAt(infos, i, &info); i++) visit(info);
}

// The string field name of a target's info, "" without one.
inline std::string ChromiumTest_TargetText(Dictionary *info, const char *name) {
    const char *text = nullptr;
    return Dictionary_GetStringPtr(info, name, &text) && text != nullptr ? text : "";
}
