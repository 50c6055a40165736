// repository_run - one repository driven to the end of its phases, the way
// the repository task drives it, for end-to-end runs against real servers:
//   repository_run CONFIG.json [--erase] [--stall-exit SECONDS] [--log FILE]
//                  [--ca PEM] [--trust CERT] [--disablesecurity]
// CONFIG.json: {"repository": {the repository dictionary}, "options": {process
// options, dotted names or nested objects}}. Without --erase the repository
// refreshes and synchronises; with it, it erases the installed tree.
// --ca names the roots TLS trusts (instead of the system's), --trust a
// certificate that signed documents may chain to, --log the developer log.
// Prints the statistics dictionary as JSON on stdout. Exit status: 0 when
// the synchronize reached the remote version, in the tree or staged in the
// pending storage ("inplace" false) (errors it recovered from are
// counted in the statistics, not fatal) or the erase ended with no error
// counted; 1 when it did not, or the repository stayed stalled longer than
// --stall-exit (default 60 s); 2 for a bad command line or configuration
// (CONFIG.json, or one the repository refused: its last error is a
// configuration error). A refused configuration, and every document the
// repository refuses, get one line on stderr as they happen.
// tools/README-repository_run.md shows a whole install and update.
//
// Test hook: with HOST_TEST_KILL_AT_WRITE=n in the environment the process
// kills itself with SIGKILL as soon as n pieces have been written in this
// run, so a test can stop it between two pieces of a copy.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app/services.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/errors.h"
#include "core/ticks.h"
#include "docs/json.h"
#include "platform/thread.h"
#include "repository/repository.h"
#include "runtime/config.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "security/jws.h"
#include "security/systemtrust.h"
#include "security/tls1.h"

#define RUN_EXIT_DONE 0
#define RUN_EXIT_FAILED 1
#define RUN_EXIT_USAGE 2
#define RUN_SHUTDOWN_SECONDS 30.0

// The options the repository and its storages read, with the workflow
// application's defaults; CONFIG.json's "options" come on top.
static const ConfigDefault RunDefaults[] = {
    {CONFIG_TYPE_NUMBER, "Alias.LimitSize", NULL, 0, 33554432},
    {CONFIG_TYPE_NUMBER, "Catalog.LimitSize", NULL, 0, 33554432},
    {CONFIG_TYPE_NUMBER, "Metafile.LimitSize", NULL, 0, 33554432},
    {CONFIG_TYPE_NUMBER, "Storage.Requests", NULL, 0, 2},
    {CONFIG_TYPE_STRING, "Storage.DeltaExtension", ".brevodelta", 0, 0},
    {CONFIG_TYPE_STRING, "Storage.PieceExtension", ".brevopiece", 0, 0},
    {CONFIG_TYPE_STRING, "Storage.PartialExtension", ".brevopartial", 0, 0},
    {CONFIG_TYPE_STRING, "Storage.LockDirectory", "{ModuleDirectory}_lock{PathSlash}", 0, 0},
    {CONFIG_TYPE_NUMBER, "Storage.CacheSize", NULL, 0, 67108864},
    {CONFIG_TYPE_BOOLEAN, "Storage.SelfUpdate", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "Storage.SystemBuffer", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "Storage.HttpPipeline", NULL, 1, 0},
    {CONFIG_TYPE_BOOLEAN, "Storage.HttpPersistent", NULL, 1, 0},
    {CONFIG_TYPE_NUMBER, "Storage.HttpPipelineDepth", NULL, 0, 2},
};

typedef struct RunArguments {
    const char *ConfigPath;
    const char *LogPath;
    const char *CaPath;
    const char *TrustPath;
    int32_t Erase;
    double StallExit;
} RunArguments;

static int Run_Usage(const char *problem) {
    fprintf(stderr, "repository_run: %s\n", problem);
    fprintf(stderr,
            "usage: repository_run CONFIG.json [--erase] [--stall-exit SECONDS] [--log FILE]\n"
            "                      [--ca PEM] [--trust CERT] [--disablesecurity]\n"
            "(a whole install and update: tools/README-repository_run.md)\n");
    return 0;
}

// Takes "--name value" and "--name=value".
static const char *Run_OptionValue(int argc, char **argv, int *index, const char *name) {
    size_t length = strlen(name);
    const char *arg = argv[*index];
    if (strncmp(arg, name, length) != 0)
        return NULL;
    if (arg[length] == '=')
        return arg + length + 1;
    if (arg[length] != 0 || *index + 1 >= argc)
        return NULL;
    return argv[++*index];
}

static int Run_ParseArguments(int argc, char **argv, RunArguments *args) {
    memset(args, 0, sizeof(*args));
    args->StallExit = 60.0;
    for (int i = 1; i < argc; i++) {
        const char *value = NULL;
        if (strcmp(argv[i], "--erase") == 0) {
            args->Erase = 1;
        } else if (strcmp(argv[i], "--disablesecurity") == 0) {
            // read from the command line by the signature checks themselves
        } else if ((value = Run_OptionValue(argc, argv, &i, "--stall-exit")) != NULL) {
            char *end = NULL;
            args->StallExit = strtod(value, &end);
            if (end == value || *end != 0 || args->StallExit < 0)
                return Run_Usage("--stall-exit takes a number of seconds");
        } else if ((value = Run_OptionValue(argc, argv, &i, "--log")) != NULL) {
            args->LogPath = value;
        } else if ((value = Run_OptionValue(argc, argv, &i, "--ca")) != NULL) {
            args->CaPath = value;
        } else if ((value = Run_OptionValue(argc, argv, &i, "--trust")) != NULL) {
            args->TrustPath = value;
        } else if (argv[i][0] == '-' || args->ConfigPath != NULL) {
            return Run_Usage("unknown or repeated argument");
        } else {
            args->ConfigPath = argv[i];
        }
    }
    if (args->ConfigPath == NULL)
        return Run_Usage("no configuration file");
    return 1;
}

// Reads CONFIG.json into document and finds its "repository" (required)
// and "options" (optional) objects.
static int Run_LoadConfig(const char *path, Dictionary *document, Dictionary **repository,
                          Dictionary **options) {
    *repository = NULL;
    *options = NULL;
    JSON *json = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, document);
    int32_t loaded = Json_LoadFile(json, path);
    int32_t code = 0;
    Json_GetError(json, &code);
    Json_Delete(&json);
    Dictionary *top = NULL;
    if (!loaded || !Dictionary_Unwrap(document, &top) || top == NULL || Dictionary_IsList(top)) {
        fprintf(stderr, "repository_run: %s is not a JSON object (%d)\n", path, (int)code);
        return 0;
    }
    int32_t type = 0;
    if (!Dictionary_GetType(top, "repository", &type) || type != DICTIONARY_TYPE_DICTIONARY ||
        !Dictionary_GetDictionary(top, "repository", repository)) {
        fprintf(stderr, "repository_run: %s has no \"repository\" object\n", path);
        return 0;
    }
    if (Dictionary_GetType(top, "options", &type)) {
        if (type != DICTIONARY_TYPE_DICTIONARY ||
            !Dictionary_GetDictionary(top, "options", options)) {
            fprintf(stderr, "repository_run: \"options\" in %s is not an object\n", path);
            return 0;
        }
    }
    return 1;
}

// The statistics as one JSON object on stdout.
static void Run_PrintStatistics(Dictionary *stats) {
    JSON *json = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, stats);
    int64_t length = 0;
    Json_GetWriteLength(json, &length);
    char *text = (char *)malloc((size_t)length + 1);
    int32_t written = 0;
    if (text != NULL && Json_WriteBuffer(json, text, (int32_t)length + 1, &written))
        printf("{%.*s}\n", (int)written, text);
    else
        printf("{}\n");
    fflush(stdout);
    free(text);
    Json_Delete(&json);
}

// Prints the statistics; the exit status for phases that ended (result
// RUN_EXIT_DONE): a configuration failure (source 9) is a usage error; a
// synchronize counts when it reached the remote version (or staged it
// whole), an erase when it
// counted no error.
static int Run_Report(Repository *repo, int result, int32_t erase) {
    Dictionary *stats = NULL;
    Dictionary_Create(&stats);
    Repository_GetStatistics(repo, stats);
    Run_PrintStatistics(stats);
    int64_t errors = 0, source = 0;
    int32_t synchronized = 0, staged = 0;
    const char *problem = NULL;
    Dictionary_GetInt64(stats, "errorCount", &errors);
    Dictionary_GetInt64(stats, "lastErrorSource", &source);
    Dictionary_GetBoolean(stats, "synchronized", &synchronized);
    Dictionary_GetBoolean(stats, "staged", &staged);
    if (source == REPOSITORY_ERRORSOURCE_CONFIGURATION) {
        if (Dictionary_GetStringPtr(stats, "configurationError", &problem) && problem != NULL &&
            problem[0] != 0)
            fprintf(stderr, "repository_run: configuration: %s\n", problem);
        else
            fprintf(stderr, "repository_run: the repository refused its configuration\n");
        result = RUN_EXIT_USAGE;
    } else if (result == RUN_EXIT_DONE && (erase ? errors != 0 : !synchronized && !staged)) {
        result = RUN_EXIT_FAILED;
    }
    Dictionary_Delete(&stats);
    return result;
}

// The document an error source names, for the user's line.
static const char *Run_DocumentName(int32_t source) {
    switch (source) {
        case REPOSITORY_ERRORSOURCE_ALIAS:
            return "the alias";
        case REPOSITORY_ERRORSOURCE_CATALOG:
            return "the catalog";
        case REPOSITORY_ERRORSOURCE_LOCALMETAFILE:
            return "the local metafile";
        case REPOSITORY_ERRORSOURCE_REMOTEMETAFILE:
            return "the remote metafile";
        default:
            return NULL;
    }
}

// One line on stderr when a document is refused for its content, as soon
// as it is: retries of the same refusal stay quiet.
static void Run_TellRefusal(Repository *repo, Dictionary *repoConfig, uint32_t *told) {
    int32_t source = 0, index = 0, type = 0;
    uint32_t code = 0, codeEx = 0;
    Repository_GetLastError(repo, &source, &index, &type, &code, &codeEx);
    const char *document = Run_DocumentName(source);
    if (document == NULL || (code != WEBGET_ERROR_JSON && code != WEBGET_ERROR_INVALIDCONTENT))
        return;
    uint32_t bit = 1u << source;
    if (*told & bit)
        return;
    *told |= bit;
    const char *alias = NULL, *name = NULL;
    Dictionary_GetStringPtr(repoConfig, "alias", &alias);
    Dictionary_GetStringPtr(repoConfig, "repository", &name);
    if (code == WEBGET_ERROR_JSON && codeEx == JWS_ERROR_FORMAT)
        fprintf(stderr,
                "repository_run: refused %s: not signed, and a signature is required over http "
                "(sign it with publish.py --sign-key, serve it over https, or pass "
                "--disablesecurity to an unsigned build)\n",
                document);
    else if (code == WEBGET_ERROR_JSON && codeEx == JWS_ERROR_VERIFY)
        fprintf(stderr,
                "repository_run: refused %s: its signature does not verify (--trust names the "
                "certificate it must chain to)\n",
                document);
    else if (code == WEBGET_ERROR_JSON)
        fprintf(stderr, "repository_run: refused %s: not JSON (%u/%u)\n", document, code, codeEx);
    else if (source == REPOSITORY_ERRORSOURCE_ALIAS)
        fprintf(stderr,
                "repository_run: refused the alias %s: no version under the repository name "
                "\"%s\"\n",
                alias != NULL ? alias : "", name != NULL ? name : "");
    else
        fprintf(stderr, "repository_run: refused %s: unusable content (%u)\n", document, code);
}

static int32_t Run_KillAtWrite(void) {
    const char *text = getenv("HOST_TEST_KILL_AT_WRITE");
    return text != NULL ? atoi(text) : 0;
}

static void Run_Step(Repository *repo) {
    EventQueue_Process();
    NotificationCenter_Process();
    Repository_Tick(repo);
    Thread_WaitForWake();
}

// Ticks until the phases end (RUN_EXIT_DONE) or the repository stays
// stalled for stallExit seconds (RUN_EXIT_FAILED).
static int Run_Drive(Repository *repo, Dictionary *repoConfig, double stallExit) {
    const uint32_t phases = REPOSITORY_ACTIONFLAG_SYNCHRONIZE | REPOSITORY_ACTIONFLAG_REFRESH |
                            REPOSITORY_ACTIONFLAG_ERASE;
    int32_t killAt = Run_KillAtWrite();
    double stalledSince = -1;
    uint32_t told = 0;
    for (;;) {
        Run_Step(repo);
        Run_TellRefusal(repo, repoConfig, &told);
        if (killAt > 0) {
            int32_t written = 0;
            Repository_GetPiecesWritten(repo, &written);
            if (written >= killAt)
                raise(SIGKILL);
        }
        uint32_t state = Repository_GetStateFlags(repo);
        if ((Repository_GetActionFlags(repo) & phases) == 0 &&
            (state & REPOSITORY_STATEFLAG_ALIVE) == 0)
            return RUN_EXIT_DONE;
        double now = Time_GetTickSeconds();
        if ((state & REPOSITORY_STATEFLAG_STALLED) == 0) {
            stalledSince = -1;
        } else if (stalledSince < 0) {
            stalledSince = now;
        } else if (now - stalledSince >= stallExit) {
            fprintf(stderr, "repository_run: stalled for %.1f s\n", now - stalledSince);
            return RUN_EXIT_FAILED;
        }
    }
}

static int Run_Repository(const RunArguments *args, Dictionary *repoConfig, Config *config) {
    Repository *repo = NULL;
    if (!Repository_Create(&repo))
        return RUN_EXIT_FAILED;
    Repository_SetConfig(repo, config);
    if (!Repository_Configure(repo, repoConfig)) {
        Run_Report(repo, RUN_EXIT_USAGE, args->Erase);
        Repository_Delete(&repo);
        return RUN_EXIT_USAGE;
    }
    Repository_SetActive(repo, 1);
    if (args->Erase) {
        Repository_SetErase(repo, 1);
    } else {
        Repository_SetRefresh(repo, 1);
        Repository_SetSynchronize(repo, 1);
    }
    int result = Run_Report(repo, Run_Drive(repo, repoConfig, args->StallExit), args->Erase);
    // Shutdown closes the storages; their last operations end first.
    Repository_Shutdown(repo);
    double until = Time_GetTickSeconds() + RUN_SHUTDOWN_SECONDS;
    while (!Repository_IsShutdownComplete(repo) && Time_GetTickSeconds() < until) Run_Step(repo);
    Repository_Delete(&repo);
    return result;
}

static int Run_TrustFiles(const RunArguments *args) {
    if (args->CaPath != NULL) {
        Platform_ReleaseSystemTrust();
        Platform_SetSystemTrustBundle(args->CaPath);
    }
    TLS1_ResetSettings();
    TLS1_ApplyOptions(NULL);
    if (args->TrustPath != NULL && !Authenticate_TrustCertificateFile(args->TrustPath)) {
        fprintf(stderr, "repository_run: cannot trust %s\n", args->TrustPath);
        return 0;
    }
    return 1;
}

int main(int argc, char **argv) {
    RunArguments args;
    if (!Run_ParseArguments(argc, argv, &args))
        return RUN_EXIT_USAGE;
    static char commandLine[CMDLINE_MAXLENGTH];
    CmdLine_JoinArguments(argc, argv, commandLine, sizeof(commandLine));
    CmdLine_InitUtf8(commandLine);
    CmdLine_Get(commandLine, sizeof(commandLine));
    if (!HostServices_Start(0, NULL)) {
        fprintf(stderr, "repository_run: services did not start\n");
        CmdLine_Deinit();
        return RUN_EXIT_FAILED;
    }
    if (args.LogPath != NULL)
        Debug_SetFlags(args.LogPath, DEBUG_FILE);
    // "disablesecurity" counts only in an unsigned build, as in the host.
    Authenticate_ApplyCommandLine(commandLine);
    int result = RUN_EXIT_USAGE;
    Dictionary *document = NULL;
    Dictionary *repoConfig = NULL, *options = NULL;
    Config *config = NULL;
    Dictionary_Create(&document);
    Config_Create(&config);
    Config_LoadDefaults(config, RunDefaults,
                        (int32_t)(sizeof(RunDefaults) / sizeof(RunDefaults[0])));
    if (Run_LoadConfig(args.ConfigPath, document, &repoConfig, &options) &&
        (options == NULL || Config_LoadDictionary(config, options))) {
        result = Run_TrustFiles(&args) ? Run_Repository(&args, repoConfig, config) : RUN_EXIT_USAGE;
    }
    Config_Delete(&config);
    Dictionary_Delete(&document);
    HostServices_Stop();
    CmdLine_Deinit();
    return result;
}
