// dictionary-print.cpp - trace lines of a Dictionary and the dump of a tree.
#include "core/dictionary-private.h"
#include "core/dictionary.h"

// Formats trace lines through the Trace record inside each Dictionary and dumps a tree with them.
// The variadic calls end in Dictionary_PrintLevelV, which refreshes that record from d's current
// context and function before printing, so a changed callback takes effect on the next line.
// Without a function of its own, d prints through Trace_DefaultPrint. The dump walks depth first
// and raises the level by one per generation.
static int32_t Dictionary_PrintLevelV(Dictionary *d, int32_t level, const char *format,
                                      va_list arguments) {
    d->Trace.Object = d;
    d->Trace.TypeName = "Dictionary";
    d->Trace.Forced = 1;
    d->Trace.PrintContext = d->PrintContext;
    d->Trace.PrintFunction =
        d->PrintFunction != NULL ? (TracePrintFunction)d->PrintFunction : Trace_DefaultPrint;
    Trace_PrintV(&d->Trace, level, format, arguments);
    return 1;
}

int32_t Dictionary_Print(Dictionary *d, const char *format, ...) {
    DICT_CHECK(d);
    va_list arguments;
    va_start(arguments, format);
    Dictionary_PrintLevelV(d, 0, format, arguments);
    va_end(arguments);
    return 1;
}

int32_t Dictionary_PrintLevel(Dictionary *d, int32_t level, const char *format, ...) {
    DICT_CHECK(d);
    va_list arguments;
    va_start(arguments, format);
    Dictionary_PrintLevelV(d, level, format, arguments);
    va_end(arguments);
    return 1;
}

// Stores both as given, for d alone; its children keep their own settings. A NULL function brings
// back the default printer.
int32_t Dictionary_SetPrintCallback(Dictionary *d, void *context,
                                    DictionaryPrintFunction function) {
    DICT_CHECK(d);
    d->PrintContext = context;
    d->PrintFunction = function;
    return 1;
}

int32_t Dictionary_GetPrintCallback(Dictionary *d, void **context,
                                    DictionaryPrintFunction *function) {
    DICT_CHECK(d);
    OUT_CHECK(context);
    OUT_CHECK(function);
    *context = d->PrintContext;
    *function = d->PrintFunction;
    return 1;
}

static void Dictionary_DumpLevel(Dictionary *d, int32_t level) {
    for (DictionaryNode *n = d->Nodes.First; n != NULL; n = n->Next) {
        int32_t type = Node_Type(n);
        const char *key = n->Key != NULL ? n->Key : "";
        // Containers get a line of their own before their members. A packed child is turned into a
        // Dictionary here, since it has no print settings to borrow, so dumping can change how the
        // tree is stored.
        if (n->Child != NULL) {
            Dictionary_PrintLevel(d, level, "%s (%s)", key, Dictionary_GetTypeName(type));
            // The child prints through the parent's function for the dump only:
            // a caller's context may not outlive it.
            Dictionary *child = Dictionary_NodeChild(d, n);
            void *childContext = child->PrintContext;
            DictionaryPrintFunction childFunction = child->PrintFunction;
            child->PrintContext = d->PrintContext;
            child->PrintFunction = d->PrintFunction;
            Dictionary_DumpLevel(child, level + 1);
            // Restored after the whole subtree is printed, as deeper levels take over the borrowed
            // pair from this child.
            child->PrintContext = childContext;
            child->PrintFunction = childFunction;
        } else {
            const char *value = NULL;
            int32_t length = 0;
            Dictionary_GetNodeValue(d, n, &value, &length);
            // The length bounds the value, so it needs no closing NUL, though printing still stops
            // at a NUL inside it. Key port with value 80 starts the line "port=80 (".
            Dictionary_PrintLevel(d, level, "%s=%.*s (%s)", key, length, value,
                                  Dictionary_GetTypeName(type));
        }
    }
}

int32_t Dictionary_Dump(Dictionary *d) {
    DICT_CHECK(d);
    Dictionary_DumpLevel(d, 0);
    return 1;
}
