// XML, property-list and INI load and save of generated documents (about
// 8 MB each by default, HOST_BENCH_DOCS_MB to change), side by side with
// python's ElementTree, plistlib and configparser on the same files. Each
// python figure is timed inside python, so start-up is not counted.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/dictionary.h"
#include "core/core.h"
#include "docs/ini.h"
#include "docs/plist.h"
#include "docs/xml.h"

// The core once per process, whichever benchmark runs first.
static void DocsBench_Core(void) {
    // Both DocsBench_Setup and BM_PlistLoadFile come through here, so the flag makes every call
    // after the first do nothing.
    static bool started = false;
    if (!started)
        Core_Init(0);
    started = true;
}

// Empty until DocsBench_Setup has run. That function takes a filled XmlPath as the sign that its
// work is done, and main removes only the paths that are filled.
static std::string XmlPath, PlistPath, IniPath, SavePath;
// Sizes of the generated inputs, which the benchmarks use for their throughput.
static int64_t XmlBytes, PlistBytes, IniBytes;

// Returns the length of text, or 0 when the file cannot be opened.
static int64_t DocsBench_Put(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == NULL)
        return 0;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return (int64_t)text.size();
}

// Every benchmark on generated documents calls this before its loop. The first call writes all
// three files, so whichever benchmark runs first, generation stays out of the timings.
static void DocsBench_Setup(void) {
    if (!XmlPath.empty())
        return;
    DocsBench_Core();
    const char *megabytes = getenv("HOST_BENCH_DOCS_MB");
    // The shift turns megabytes into bytes: 8 becomes 8388608.
    size_t want = (size_t)(megabytes != NULL ? atoi(megabytes) : 8) << 20;
    // The process id keeps runs at the same time from overwriting each other's files. The name
    // must stay free of quotes, since the python snippets put it between single quotes.
    std::string stem = "/tmp/host-docs-bench." + std::to_string((int)getpid());
    XmlPath = stem + ".xml";
    PlistPath = stem + ".plist";
    IniPath = stem + ".ini";
    SavePath = stem + ".saved";
    char item[512];

    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog>\n";
    // Whole items are added until the text reaches the wanted size, and the closing tag comes
    // after that, so the file ends slightly larger than asked.
    for (int i = 0; xml.size() < want; i++) {
        // Each item exercises both attribute quote styles, a comment, an entity and a CDATA
        // section whose text holds markup characters. Item 2, for example, has size 74 and the
        // path data/2/a<b>.bin.
        snprintf(item, sizeof item,
                 "  <item id=\"%d\" kind='file'>\n    <!-- entry %d -->\n"
                 "    <name>Item %d &amp; more</name>\n    <size>%d</size>\n"
                 "    <path><![CDATA[data/%d/a<b>.bin]]></path>\n  </item>\n",
                 i, i, i, i * 37, i);
        xml += item;
    }
    XmlBytes = DocsBench_Put(XmlPath, xml + "</catalog>\n");

    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD "
        "PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n<key>items</key>\n<array>\n";
    for (int i = 0; plist.size() < want; i++) {
        // One entry for each of four value types. Entry 1001 has the ratio 1.25, since the whole
        // part wraps at 1000, and enabled is true because its number is odd.
        snprintf(item, sizeof item,
                 "<dict><key>name</key><string>Item %d</string><key>size</key>"
                 "<integer>%d</integer><key>ratio</key><real>%d.25</real>"
                 "<key>enabled</key><%s/></dict>\n",
                 i, i * 37, i % 1000, i % 2 ? "true" : "false");
        plist += item;
    }
    PlistBytes = DocsBench_Put(PlistPath, plist + "</array>\n</dict>\n</plist>\n");

    // Sections of forty keys each, as settings files have them.
    std::string ini;
    for (int i = 0; ini.size() < want; i++) {
        // Entry 40 opens section1, with a blank line before it; only section0 goes without one.
        // Key numbers run on across sections, so no name occurs twice in the file.
        if (i % 40 == 0) {
            snprintf(item, sizeof item, "%s[section%d]\r\n; group %d\r\n", i ? "\r\n" : "", i / 40,
                     i / 40);
            ini += item;
        }
        snprintf(item, sizeof item, "name%d=Item %d with data/%d/file.bin\r\n", i, i, i * 37);
        ini += item;
    }
    IniBytes = DocsBench_Put(IniPath, ini);
}

static void BM_XmlLoadSave(benchmark::State &state) {
    DocsBench_Setup();
    for (auto _ : state) {
        Dictionary *root = NULL;
        XML *xml = NULL;
        Dictionary_Create(&root);
        Xml_Create(&xml);
        // The root is created and deleted here, not by the XML object, and a fresh one each pass
        // keeps the items of earlier loads out of the next save.
        Xml_SetDictionary(xml, root);
        Xml_SetCompact(xml, 0);
        // A failed load skips the save. The error does not leave the loop body, so both objects
        // are still deleted below before the loop ends.
        if (!Xml_LoadFile(xml, XmlPath.c_str()) || !Xml_SaveFile(xml, SavePath.c_str()))
            state.SkipWithError("XML load or save failed");
        Xml_Delete(&xml);
        Dictionary_Delete(&root);
    }
    // The input is counted once per pass although it is both read and written, so the rate is that
    // of a load and a save together.
    state.SetBytesProcessed((int64_t)state.iterations() * XmlBytes);
}
BENCHMARK(BM_XmlLoadSave)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_PlistLoadSave(benchmark::State &state) {
    DocsBench_Setup();
    for (auto _ : state) {
        Dictionary *root = NULL;
        Plist *plist = NULL;
        Dictionary_Create(&root);
        Plist_Create(&plist);
        Plist_SetDictionary(plist, root);
        // Saving goes to the shared SavePath, never over the generated input, so every pass loads
        // the same bytes.
        if (!Plist_LoadFile(plist, PlistPath.c_str()) || !Plist_SaveFile(plist, SavePath.c_str()))
            state.SkipWithError("property list load or save failed");
        Plist_Delete(&plist);
        Dictionary_Delete(&root);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * PlistBytes);
}
BENCHMARK(BM_PlistLoadSave)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same cycle as for XML and property lists; creating and deleting the objects falls within the
// measured time too.
static void BM_IniLoadSave(benchmark::State &state) {
    DocsBench_Setup();
    for (auto _ : state) {
        Dictionary *root = NULL;
        Ini *ini = NULL;
        Dictionary_Create(&root);
        Ini_Create(&ini);
        Ini_SetDictionary(ini, root);
        if (!Ini_LoadFile(ini, IniPath.c_str()) || !Ini_SaveFile(ini, SavePath.c_str()))
            state.SkipWithError("INI load or save failed");
        Ini_Delete(&ini);
        Dictionary_Delete(&root);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * IniBytes);
}
BENCHMARK(BM_IniLoadSave)->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs a python snippet that prints the seconds its load and save took.
static void DocsBench_Python(benchmark::State &state, const std::string &code, int64_t bytes) {
    for (auto _ : state) {
        // The snippet stands between double quotes in a shell command, so code must not contain
        // double quotes, dollar signs or backquotes. Its python strings use single quotes for that
        // reason.
        std::string command = "/usr/bin/python3 -c \"import time\n" + code + "\"";
        FILE *pipe = popen(command.c_str(), "r");
        double load = 0, save = 0;
        // Both numbers must be read. If python fails to start or stops on an error, it prints
        // fewer and the benchmark is marked as failed.
        if (pipe == NULL || fscanf(pipe, "%lf %lf", &load, &save) != 2) {
            state.SkipWithError("python3 did not answer");
            if (pipe != NULL)
                pclose(pipe);
            return;
        }
        pclose(pipe);
        // Takes effect because the callers are registered with UseManualTime. An answer of "0.5
        // 0.25" counts as 0.75 seconds, with load_ms 500 and save_ms 250.
        state.SetIterationTime(load + save);
        state.counters["load_ms"] = load * 1000;
        state.counters["save_ms"] = save * 1000;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * bytes);
}

// The indenting comes after the second clock reading, so it counts towards the save, not the load.
static void BM_PythonElementTree(benchmark::State &state) {
    DocsBench_Setup();
    DocsBench_Python(state,
                     "import xml.etree.ElementTree as E\n"
                     "a=time.perf_counter();t=E.parse('" +
                         XmlPath +
                         "');b=time.perf_counter()\n"
                         "E.indent(t,space='    ');t.write('" +
                         SavePath + "');print(b-a,time.perf_counter()-b)",
                     XmlBytes);
}
BENCHMARK(BM_PythonElementTree)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Loads and dumps through binary files, as plistlib requires, with the opening of each file inside
// the time measured.
static void BM_PythonPlistlib(benchmark::State &state) {
    DocsBench_Setup();
    DocsBench_Python(state,
                     "import plistlib\n"
                     "a=time.perf_counter();d=plistlib.load(open('" +
                         PlistPath +
                         "','rb'));b=time.perf_counter()\n"
                         "plistlib.dump(d,open('" +
                         SavePath + "','wb'));print(b-a,time.perf_counter()-b)",
                     PlistBytes);
}
BENCHMARK(BM_PythonPlistlib)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The parser options fit the generated file: only = separates and only ; starts a comment. Setting
// optionxform to str keeps the case of key names, which configparser would otherwise lower.
static void BM_PythonConfigparser(benchmark::State &state) {
    DocsBench_Setup();
    DocsBench_Python(state,
                     "import configparser\n"
                     "c=configparser.RawConfigParser(delimiters=('=',),comment_prefixes=(';',),"
                     "strict=False,interpolation=None);c.optionxform=str\n"
                     "a=time.perf_counter();c.read('" +
                         IniPath +
                         "');b=time.perf_counter()\n"
                         "c.write(open('" +
                         SavePath + "','w'));print(b-a,time.perf_counter()-b)",
                     IniBytes);
}
BENCHMARK(BM_PythonConfigparser)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Loads of the property list named by HOST_BENCH_PLIST_FILE (written by
// bench/gen_bench_docs.py), each into a fresh root; bench/plist-load-vs-python.sh
// compares them with plistlib.loads on the same bytes.
static void BM_PlistLoadFile(benchmark::State &state) {
    // Only the core is needed here, so a run of this benchmark alone generates no documents and
    // leaves the paths empty.
    DocsBench_Core();
    const char *path = getenv("HOST_BENCH_PLIST_FILE");
    if (path == NULL) {
        state.SkipWithError("HOST_BENCH_PLIST_FILE not set");
        return;
    }
    for (auto _ : state) {
        Dictionary *root = NULL;
        Plist *plist = NULL;
        Dictionary_Create(&root);
        Plist_Create(&plist);
        Plist_SetDictionary(plist, root);
        // The clock covers the load alone; creating the objects and deleting the loaded tree stay
        // outside it.
        auto start = std::chrono::steady_clock::now();
        if (!Plist_LoadFile(plist, path))
            state.SkipWithError("property list load failed");
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        Plist_Delete(&plist);
        Dictionary_Delete(&root);
    }
}
BENCHMARK(BM_PlistLoadFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after all benchmarks because they share these files. The paths are empty when a filter
    // left out every benchmark that calls DocsBench_Setup. If nothing was saved, unlink on
    // SavePath merely fails and the result is ignored.
    for (const std::string &path : {XmlPath, PlistPath, IniPath, SavePath})
        if (!path.empty())
            unlink(path.c_str());
    return 0;
}
