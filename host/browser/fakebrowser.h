// fakebrowser.h - a recording browser engine for tests: no page, no
// renderer. It embeds after a scripted number of Process steps, delivers
// scripted frames through the paint callback, and records every call it gets
// (one text line each) so a test reads what reached the engine.
//
// Chosen instead of a real engine only in builds with the test hooks
// (the host's "--fake-browser" switch). Owner: the engine owns its
// instances; FakeBrowser_Reset forgets the recordings.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

#include "browser/webbrowser.h"

// The engine's table (every slot filled; keys up are recorded too).
const WebBrowserInterface *FakeBrowser_GetInterface(void);

// Scripting, for the instances created after the call: Embed finishes after
// that many Process steps (0: at once). Init's and DispatchEvent's answers.
int FakeBrowser_SetEmbedDelay(int32_t steps);
int FakeBrowser_SetInitResult(int result);
int FakeBrowser_SetDispatchResult(int result);
// Called inside every DispatchEvent (a test's way to make one take time).
int FakeBrowser_SetDispatchHook(void (*hook)(void));
// A frame for every live embedded instance, through its paint callback, at
// its next Process step (pixels copied; width * height * 4 bytes).
int FakeBrowser_QueueFrame(const uint8_t *pixels, int32_t width, int32_t height);
// Delivers a frame to one instance now.
int FakeBrowser_Paint(WebBrowser *browser, const uint8_t *pixels, int32_t width, int32_t height);

// Recordings: every call as one line ("Embed", "Navigate https://a/",
// "SetSize 800 600", "KeyDown 65 0 0 32", "MouseMove 10 20 1 0", ...), in
// order, across instances. Count and line i (NULL past the end).
int32_t FakeBrowser_GetCallCount(void);
const char *FakeBrowser_GetCall(int32_t index);
// The number of recorded lines that begin with prefix.
int32_t FakeBrowser_CountCalls(const char *prefix);
int32_t FakeBrowser_GetLiveInstances(void);
int FakeBrowser_Reset(void);  // forgets recordings and scripts
