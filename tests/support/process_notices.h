// process_notices.h - the Process object's notifications as the tests see
// them: "type/name" and, when there is info, a blank and its JSON, in the
// order they fired.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> &ProcessNotices(void) {
    static std::vector<std::string> notices;
    return notices;
}

// Installed with Process_SetNotifyFunction.
inline int ProcessNotices_Record(const char *type, const char *name, const char *sender,
                                 const char *json) {
    (void)sender;
    ProcessNotices().push_back(std::string(type) + "/" + name +
                               (json != nullptr ? " " + std::string(json) : ""));
    return 1;
}
