#!/usr/bin/python3
"""scripts/check-layers on a copy of host/: the clean copy passes; each
planted include that breaks a rule (an engine header outside its binding's
folder, an upward include, another folder's private header, a system header
outside host/linux) fails the check with the planted line named; an engine
header inside its own binding's folder passes."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("HOST_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
                            __file__)))))
CHECK = os.path.join(SOURCE, "scripts", "check-layers")
TMP_ROOT = os.environ.get("HOST_TEST_TMP", tempfile.gettempdir())

# (file planted under host/, its include line, the breach expected)
BREACHES = [
    ("app/planted.cpp", '#include "include/cef_browser.h"',
     "names the Chromium engine outside host/browser/chromium"),
    ("net/planted.cpp", "#include <include/cef_app.h>",
     "names the Chromium engine outside host/browser/chromium"),
    ("browser/planted.cpp", '#include "browser/chromium/devtools_protocol.h"',
     "names the Chromium engine outside host/browser/chromium"),
    ("app/planted.cpp", '#include "browser/chromium/cdp.h"',
     "names the Chromium engine outside host/browser/chromium"),
    ("browser/webkit/planted.cpp", '#include "browser/chromium/devtools.h"',
     "names the Chromium engine outside host/browser/chromium"),
    ("app/planted.cpp", "#include <webkit2/webkit2.h>",
     "names the WebKit engine outside host/browser/webkit"),
    ("browser/chromium/planted.cpp", "#include <JavaScriptCore/JavaScript.h>",
     "names the WebKit engine outside host/browser/webkit"),
    ("net/planted.cpp", '#include "repository/repository.h"',
     "net includes repository/repository.h of the higher layer repository"),
    ("repository/planted.cpp", '#include "browser/browser.h"',
     "repository includes browser/browser.h of the higher layer browser"),
    ("workflow/planted.cpp", '#include "app/services.h"',
     "workflow includes app/services.h of the higher layer app"),
    ("browser/planted.cpp", '#include "browser/chromium/session-private.h"',
     "browser includes browser/chromium/session-private.h, private to "
     "host/browser/chromium"),
    ("browser/chromium/planted.cpp", "#include <sys/socket.h>",
     "system header outside host/linux"),
    ("nolayer/planted.cpp", '#include "core/core.h"', "in no layer of host/layers.txt"),
]

# Files an engine binding may hold: each passes the check.
ALLOWED = [
    ("browser/chromium/devtools.h", '#include "browser/browser.h"'),
    ("browser/chromium/session.cpp", '#include "browser/chromium/devtools.h"'),
    ("browser/chromium/cef.cpp", '#include "include/cef_app.h"'),
    ("browser/chromium/session-private.h", '#include "core/core.h"'),
    ("browser/chromium/session2.cpp", '#include "browser/chromium/session-private.h"'),
    ("browser/webkit/view.cpp", "#include <webkit2/webkit2.h>"),
    ("browser/browser.h", '#include "workflow/workflow.h"'),
    ("workflow/workflow.h", '#include "repository/repository.h"'),
]


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        os.makedirs(TMP_ROOT, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="check-layers-", dir=TMP_ROOT)
        shutil.copytree(os.path.join(SOURCE, "host"), os.path.join(self.root, "host"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def plant(self, relative, line):
        path = os.path.join(self.root, "host", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(line + "\n")

    def check(self):
        result = subprocess.run([sys.executable, CHECK, self.root], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.assertEqual("", result.stderr)
        return result.returncode, result.stdout

    def test_clean_copy_passes(self):
        self.assertEqual((0, ""), self.check())

    def test_binding_files_pass(self):
        for relative, line in ALLOWED:
            self.plant(relative, line)
        self.assertEqual((0, ""), self.check())

    def test_each_planted_breach_fails_named(self):
        for relative, line, breach in BREACHES:
            with self.subTest(relative=relative, line=line):
                self.plant(relative, line)
                status, out = self.check()
                os.remove(os.path.join(self.root, "host", relative))
                self.assertEqual(1, status, out)
                self.assertEqual(["host/%s:1: %s" % (relative, breach)
                                  if not breach.startswith("in no layer") else
                                  "host/%s: %s" % (relative, breach)],
                                 [l.split(": #include")[0] for l in out.splitlines()])


if __name__ == "__main__":
    unittest.main()
