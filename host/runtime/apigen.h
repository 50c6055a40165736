// apigen.h - the runtime every script-class dispatcher shares: the method
// name and the named, typed arguments of a method binding, with one log line
// for whatever is missing, and the table-driven dispatcher.
//
// A dispatcher (user context, binding, result) reads "method", compares it
// exactly with its methods in a fixed order, reads the arguments in their
// declared order stopping at the first that fails, runs the operation only
// when all were read, and always stores "returnValue" for a known method
// (the zero value of its type when an argument failed). It returns 1 when
// every argument was read and 0 otherwise; an unknown method returns 1 and
// stores nothing.
//
// Threads: main thread (the interop manager's callers).
#pragma once

#include <stdint.h>

#include "core/dictionary.h"
#include "runtime/interop-plugin.h"

// Each getter: 1 when the value was read; 0 after logging "Parameter
// missing (%s.%s::%s)\n" or "Incorrect parameter type (%s.%s::%s)\n".
// Texts point into the binding and live as long as it.
int ApiGen_GetMethod(Dictionary *binding, const char *label, const char **method);
int ApiGen_GetParameter(Dictionary *binding, const char *label, const char *method,
                        const char *name, int32_t type, DictionaryNode **node);
int ApiGen_GetParameterBoolean(Dictionary *binding, const char *label, const char *method,
                               const char *name, int32_t *value);
// Numbers: a finite value within the integer's range, truncated toward zero;
// anything else is of the wrong type.
int ApiGen_GetParameterInt32(Dictionary *binding, const char *label, const char *method,
                             const char *name, int32_t *value);
int ApiGen_GetParameterInt64(Dictionary *binding, const char *label, const char *method,
                             const char *name, int64_t *value);
int ApiGen_GetParameterFloat64(Dictionary *binding, const char *label, const char *method,
                               const char *name, double *value);
int ApiGen_GetParameterString(Dictionary *binding, const char *label, const char *method,
                              const char *name, const char **value);

// Table-driven dispatch: a class lists its methods in the order they are
// compared, each with its arguments (read in that order) and the type of
// its "returnValue"; the dispatcher reads, runs and stores.
#define APIGEN_TEXT 'T'     // a String argument or answer
#define APIGEN_INT32 'i'    // a Number read as a 32-bit integer
#define APIGEN_INT64 'l'    // a Number read as a 64-bit integer
#define APIGEN_FLOAT64 'f'  // a Number
#define APIGEN_BOOLEAN 'b'
#define APIGEN_MAXARGUMENTS 8
#define APIGEN_TEXTSIZE 8192  // the area a text answer is written into

struct ApiGenValue {
    const char *Text;  // an answer may point it at its area or at a lasting text
    int32_t Int32;
    int64_t Int64;
    double Float64;
    int32_t Boolean;
};
// arguments: one value per declared argument, in order; answer: zeroed, its
// Text pointing at an empty area of APIGEN_TEXTSIZE bytes. 1, or 0 to report
// the call as failed (the answer is stored all the same).
typedef int32_t (*ApiGenOperation)(void *userContext, const ApiGenValue *arguments,
                                   ApiGenValue *answer);
struct ApiGenArgument {
    const char *Name;
    char Type;
};
struct ApiGenMethod {
    const char *Name;
    char ResultType;
    ApiGenOperation Operation;
    ApiGenArgument Arguments[APIGEN_MAXARGUMENTS];  // ends at the first without a name
};
int32_t ApiGen_Dispatch(const char *label, const ApiGenMethod *methods, int32_t count,
                        void *userContext, Dictionary *binding, Dictionary *result);
