// rawhttpserver.h - a python peer of tools/peers/http_raw_server.py for the HTTP
// client's tests: answers a good server never sends, and an echo that logs
// every request it received. It ends when its stdin closes.
#pragma once

#include <stdlib.h>

#include <string>

#include "support/childprocess.h"
#include "support/core_fixture.h"

struct RawServer {
    ChildProcess Child;
    std::string Log;
    int Port = 0;
    bool Start(const char *scenario, const std::string &dir, const std::string &argument = "") {
        Log = dir + "/" + scenario + "-" + std::to_string(++Started()) + ".log";
        CoreTest_WriteFile(Log, "");
        if (!Child.Start({"python3", HOST_SOURCE_DIR "/tools/peers/http_raw_server.py", scenario,
                          Log, argument}))
            return false;
        Port = atoi(Child.ReadLine().c_str());
        return Port > 0;
    }
    std::string Url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(Port) + path;
    }
    std::string Requests() const { return CoreTest_ReadFile(Log); }
    ~RawServer() { Child.Wait(); }

   private:
    static int &Started() {  // two servers of one scenario keep separate logs
        static int count = 0;
        return count;
    }
};
