// docs_support.h - helpers of the XML, property-list and INI tests: parse and
// write through memory, run python3 peers, list a folder.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/memstream.h"
#include "docs/xml.h"
#include "support/childprocess.h"
#include "support/dict_support.h"

// Parses XML text into a Dictionary tree and writes a tree back as text, all in memory, and gives
// tests shell commands and folder listings. Each XML helper creates its own XML object and deletes
// it before returning, so the tree stays the caller's.
inline int32_t DocsTest_XmlParse(Dictionary *root, const std::string &text,
                                 int32_t *error = nullptr) {
    XML *xml = nullptr;
    Xml_Create(&xml);
    Xml_SetDictionary(xml, root);
    int32_t ok = Xml_ParseBuffer(xml, text.data(), (int32_t)text.size());
    // Read before Xml_Delete, because the error code is asked of the object that call ends.
    if (error != nullptr)
        Xml_GetError(xml, error);
    Xml_Delete(&xml);
    return ok;
}

inline std::string DocsTest_XmlWrite(Dictionary *root, bool indented = false,
                                     int32_t *result = nullptr) {
    XML *xml = nullptr;
    Xml_Create(&xml);
    Xml_SetCompact(xml, indented ? 0 : 1);
    Xml_SetDictionary(xml, root);
    std::string text = DictTest_WriteToMemory(
        [xml](Stream *stream) { return Xml_WriteStream(xml, stream); }, result);
    Xml_Delete(&xml);
    return text;
}

// Runs a shell command; its standard output, and the exit status in *status.
inline std::string DocsTest_Run(const std::string &command, int *status = nullptr) {
    return ChildProcess_Run(command, status);
}

inline bool DocsTest_HasTool(const char *name) {
    int status = 0;
    // The shell's command -v exits with 0 only when it finds name; its output is discarded, so the
    // status alone decides.
    DocsTest_Run(std::string("command -v ") + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

// Names come in readdir order, which is not sorted, and a folder that cannot be opened gives the
// same empty list as an empty one.
inline std::vector<std::string> DocsTest_ListDir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *folder = opendir(dir.c_str());
    if (folder == nullptr)
        return names;
    while (dirent *entry = readdir(folder))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(folder);
    return names;
}
