// xvfb.h - a private X server for tests that put windows on a display:
// Xvfb on the first free display number (-displayfd), kept from resetting
// between clients, and trayer as a freedesktop system tray on it; plus the
// shell helpers that read windows back through the X tools (xwininfo,
// xprop). Tests skip when Xvfb is not installed.
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/testfiles.h"

// In a forked child before exec: the host blocks signals in its threads,
// and a blocked SIGTERM would outlive the exec.
inline void Xvfb_ChildSetUp() {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, NULL);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
}

struct XvfbServer {
    pid_t Pid = -1;
    std::string Display;  // ":N"

    bool Start() {
        if (access("/usr/bin/Xvfb", X_OK) != 0)
            return false;
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        Pid = fork();
        if (Pid == 0) {
            close(fds[0]);
            Xvfb_ChildSetUp();
            std::string fd = std::to_string(fds[1]);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                  "-nolisten", "tcp", "-noreset", (char *)NULL);
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (Pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (Pid < 0 || number.empty()) {
            Stop();
            return false;
        }
        Display = ":" + number;
        return true;
    }

    void Stop() {
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            waitpid(Pid, NULL, 0);
        }
        Pid = -1;
    }
};

// trayer on the display; Start answers true once it owns the tray selection.
struct TrayServer {
    pid_t Pid = -1;

    bool Start(const std::string &display) {
        if (access("/usr/bin/trayer", X_OK) != 0)
            return false;
        Pid = fork();
        if (Pid == 0) {
            Xvfb_ChildSetUp();
            setenv("DISPLAY", display.c_str(), 1);
            execl("/usr/bin/trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype",
                  "pixel", "--width", "200", "--heighttype", "pixel", "--height", "32",
                  (char *)NULL);
            _exit(127);
        }
        ::Display *peer = XOpenDisplay(display.c_str());
        if (peer == NULL)
            return false;
        Atom selection = XInternAtom(peer, "_NET_SYSTEM_TRAY_S0", False);
        bool owned = false;
        for (int i = 0; i < 500 && !owned; i++) {
            owned = XGetSelectionOwner(peer, selection) != None;
            if (!owned)
                usleep(10000);
        }
        XCloseDisplay(peer);
        return owned;
    }

    void Stop() {
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            waitpid(Pid, NULL, 0);
        }
        Pid = -1;
    }

    ~TrayServer() { Stop(); }
};

// A shell command's output, stderr included.
inline std::string Xvfb_Shell(const std::string &command, int *status = nullptr) {
    return CoreTest_RunCommand(command + " 2>&1", status);
}

inline std::string Xvfb_Hex(unsigned long xid) {
    char text[32];
    snprintf(text, sizeof(text), "0x%lx", xid);
    return text;
}

// "  Width: 600" and the like from xwininfo's report; -99999 when absent.
inline int Xvfb_InfoValue(const std::string &info, const std::string &key) {
    size_t at = info.find(key + ":");
    return at == std::string::npos ? -99999 : atoi(info.c_str() + at + key.size() + 1);
}

inline bool Xvfb_IsViewable(unsigned long xid) {
    return Xvfb_Shell("xwininfo -id " + Xvfb_Hex(xid)).find("IsViewable") != std::string::npos;
}

// The child of the root that holds the window id ("" when it is none).
inline std::string Xvfb_TopLevel(const std::string &id) {
    std::string at = id;
    for (int depth = 0; depth < 32; depth++) {
        std::string tree = Xvfb_Shell("xwininfo -tree -id " + at);
        size_t root = tree.find("Root window id: ");
        size_t parent = tree.find("Parent window id: ");
        if (root == std::string::npos || parent == std::string::npos)
            return "";
        std::string rootId = tree.substr(root + 16, tree.find(' ', root + 16) - root - 16);
        std::string parentId = tree.substr(parent + 18, tree.find(' ', parent + 18) - parent - 18);
        if (parentId == rootId)
            return at;
        at = parentId;
    }
    return "";
}

// The size of a window whose top-left corner is at (x, y) on the screen.
inline bool Xvfb_WindowAt(int x, int y, int *width, int *height) {
    std::string tree = Xvfb_Shell("xwininfo -root -tree");
    std::string place = "+" + std::to_string(x) + "+" + std::to_string(y) + " ";
    for (size_t at = tree.find(place); at != std::string::npos; at = tree.find(place, at + 1)) {
        size_t start = tree.rfind(' ', at - 1);
        if (start != std::string::npos &&
            sscanf(tree.c_str() + start + 1, "%dx%d", width, height) == 2)
            return true;
    }
    return false;
}
