// apigen.cpp - argument getters of the script-class dispatchers and the
// table-driven dispatcher.
#include "runtime/apigen.h"

#include <math.h>
#include <string.h>

#include "core/core.h"
#include "core/text.h"

int ApiGen_GetMethod(Dictionary *binding, const char *label, const char **method) {
    CLASS_CHECK_OUT(method);
    *method = NULL;
    DictionaryNode *node = NULL;
    // A missing binding and a missing "method" member end the same way. *method was set to NULL
    // above, so a caller never sees a leftover pointer after a 0.
    if (binding == NULL || !Dictionary_FindNode(binding, "method", NULL, &node)) {
        Debug_Printf("Class invoker unable to find method (%s)\n", label);
        return 0;
    }
    if (!Dictionary_GetNodeStringPtr(binding, node, method)) {
        *method = NULL;
        Debug_Printf("Method type is not a string (%s)\n", label);
        return 0;
    }
    return 1;
}

// Returns 0 so that a getter can report the mismatch and fail in one return statement.
static int ApiGen_WrongType(const char *label, const char *method, const char *name) {
    Debug_Printf("Incorrect parameter type (%s.%s::%s)\n", label, method, name);
    return 0;
}

// The shared lookup behind the typed getters. The stored type must equal the requested one;
// nothing is converted, so a string "5" is no number. *node stays NULL unless both the lookup and
// the type check succeed.
int ApiGen_GetParameter(Dictionary *binding, const char *label, const char *method,
                        const char *name, int32_t type, DictionaryNode **node) {
    CLASS_CHECK_OUT(node);
    *node = NULL;
    DictionaryNode *found = NULL;
    // Only plain member names: "[n]" is an index selector of the lookup.
    if (binding == NULL || name[0] == '[' || !Dictionary_FindNode(binding, name, NULL, &found)) {
        Debug_Printf("Parameter missing (%s.%s::%s)\n", label, method, name);
        return 0;
    }
    int32_t actual = 0;
    Dictionary_GetNodeType(binding, found, &actual);
    if (actual != type)
        return ApiGen_WrongType(label, method, name);
    *node = found;
    return 1;
}

// Like the other typed getters, this one clears *value before the lookup, so a missing or mistyped
// argument leaves a defined value next to the 0 result.
int ApiGen_GetParameterBoolean(Dictionary *binding, const char *label, const char *method,
                               const char *name, int32_t *value) {
    CLASS_CHECK_OUT(value);
    *value = 0;
    DictionaryNode *node = NULL;
    if (!ApiGen_GetParameter(binding, label, method, name, DICTIONARY_TYPE_BOOLEAN, &node))
        return 0;
    return Dictionary_GetNodeBoolean(binding, node, value) ? 1 : 0;
}

int ApiGen_GetParameterFloat64(Dictionary *binding, const char *label, const char *method,
                               const char *name, double *value) {
    CLASS_CHECK_OUT(value);
    *value = 0.0;
    DictionaryNode *node = NULL;
    if (!ApiGen_GetParameter(binding, label, method, name, DICTIONARY_TYPE_FLOAT64, &node))
        return 0;
    return Dictionary_GetNodeFloat64(binding, node, value) ? 1 : 0;
}

// A number for an integer argument: finite and, truncated toward zero,
// within [low, high]. Anything else would make the conversion undefined.
static int ApiGen_GetInteger(Dictionary *binding, const char *label, const char *method,
                             const char *name, double low, double highExclusive, double *value) {
    // Integer arguments are looked up as FLOAT64 nodes; a node of another type, even an integer
    // one, is refused there.
    if (!ApiGen_GetParameterFloat64(binding, label, method, name, value))
        return 0;
    // Truncating before the range test lets fractions at the edges through: for Int32,
    // 2147483647.9 becomes 2147483647 and -2147483648.5 becomes -2147483648, while 2147483648.0 is
    // refused.
    double truncated = trunc(*value);
    // NaN compares false with both bounds, so only isfinite stops it. The upper bound is exclusive
    // because 2^63 - 1 has no exact double, while 2^63 has.
    if (!isfinite(*value) || truncated < low || truncated >= highExclusive) {
        *value = 0.0;
        return ApiGen_WrongType(label, method, name);
    }
    *value = truncated;
    return 1;
}

int ApiGen_GetParameterInt32(Dictionary *binding, const char *label, const char *method,
                             const char *name, int32_t *value) {
    CLASS_CHECK_OUT(value);
    *value = 0;
    double number = 0.0;
    if (!ApiGen_GetInteger(binding, label, method, name, -2147483648.0, 2147483648.0, &number))
        return 0;
    *value = (int32_t)number;
    return 1;
}

int ApiGen_GetParameterInt64(Dictionary *binding, const char *label, const char *method,
                             const char *name, int64_t *value) {
    CLASS_CHECK_OUT(value);
    *value = 0;
    double number = 0.0;
    // The bounds are -2^63 and 2^63, both exact as doubles. The value itself travels as a double,
    // so beyond 2^53 not every integer can arrive unchanged.
    if (!ApiGen_GetInteger(binding, label, method, name, -9223372036854775808.0,
                           9223372036854775808.0, &number))
        return 0;
    *value = (int64_t)number;
    return 1;
}

int ApiGen_GetParameterString(Dictionary *binding, const char *label, const char *method,
                              const char *name, const char **value) {
    CLASS_CHECK_OUT(value);
    *value = NULL;
    DictionaryNode *node = NULL;
    if (!ApiGen_GetParameter(binding, label, method, name, DICTIONARY_TYPE_STRING, &node))
        return 0;
    if (!Dictionary_GetNodeStringPtr(binding, node, value)) {
        *value = NULL;
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Table-driven dispatch

static int ApiGen_ReadArgument(Dictionary *binding, const char *label, const char *method,
                               const ApiGenArgument *argument, ApiGenValue *value) {
    // Type picks both the getter and the member of value that it fills, so an Operation must read
    // the member that its table declares.
    switch (argument->Type) {
        case APIGEN_TEXT:
            return ApiGen_GetParameterString(binding, label, method, argument->Name, &value->Text);
        case APIGEN_INT32:
            return ApiGen_GetParameterInt32(binding, label, method, argument->Name, &value->Int32);
        case APIGEN_INT64:
            return ApiGen_GetParameterInt64(binding, label, method, argument->Name, &value->Int64);
        case APIGEN_FLOAT64:
            return ApiGen_GetParameterFloat64(binding, label, method, argument->Name,
                                              &value->Float64);
        case APIGEN_BOOLEAN:
            return ApiGen_GetParameterBoolean(binding, label, method, argument->Name,
                                              &value->Boolean);
    }
    // Reached only when a method table holds a Type outside the five above. That is an error in
    // the table, not in the script's call, so it aborts instead of reporting a bad parameter.
    Debug_SetLocation(__FILE__, __LINE__);
    Debug_Abort("Unknown argument type (%s.%s::%s)\n", label, method, argument->Name);
    return 0;
}

// Type selects which member of answer is read, so it must match the one the Operation set. A NULL
// text is stored as an empty string, and the default case takes booleans, reduced to 0 or 1.
static void ApiGen_StoreAnswer(Dictionary *result, char type, const ApiGenValue *answer) {
    static const char key[] = "returnValue";
    switch (type) {
        case APIGEN_TEXT:
            Dictionary_AddString(result, key, answer->Text != NULL ? answer->Text : "", NULL);
            break;
        case APIGEN_INT32:
            Dictionary_AddInt32(result, key, answer->Int32, NULL);
            break;
        case APIGEN_INT64:
            Dictionary_AddInt64(result, key, answer->Int64, NULL);
            break;
        case APIGEN_FLOAT64:
            Dictionary_AddFloat64(result, key, answer->Float64, NULL);
            break;
        default:
            Dictionary_AddBoolean(result, key, answer->Boolean != 0 ? 1 : 0, NULL);
            break;
    }
}

// Finds the method named in the binding, reads its arguments in table order, runs its Operation
// and stores the answer in result. Returns 0 when the method name cannot be read, an argument is
// missing or of the wrong type, or the Operation fails.
int32_t ApiGen_Dispatch(const char *label, const ApiGenMethod *methods, int32_t count,
                        void *userContext, Dictionary *binding, Dictionary *result) {
    CLASS_CHECK_POINTER(label);
    CLASS_CHECK_POINTER(methods);
    const char *name = NULL;
    if (!ApiGen_GetMethod(binding, label, &name))
        return 0;
    const ApiGenMethod *method = NULL;
    // The loop stops at the first match, so if a name appears twice in the table the earlier entry
    // wins.
    for (int32_t i = 0; i < count && method == NULL; i++)
        if (strcmp(methods[i].Name, name) == 0)
            method = &methods[i];
    if (method == NULL)
        return 1;  // not a method of this class: success without "returnValue"
    ApiGenValue arguments[APIGEN_MAXARGUMENTS];
    memset(arguments, 0, sizeof(arguments));
    int read = 1;
    // A NULL Name ends the list early; a method with APIGEN_MAXARGUMENTS arguments needs no such
    // end mark, as the index is tested first. Reading stops at the first argument that fails.
    for (int32_t i = 0; i < APIGEN_MAXARGUMENTS && method->Arguments[i].Name != NULL && read; i++)
        read = ApiGen_ReadArgument(binding, label, name, &method->Arguments[i], &arguments[i]);
    // Scratch space for a text answer. An Operation can write into answer.Text, within
    // APIGEN_TEXTSIZE bytes, or point it elsewhere; area keeps the original pointer for the
    // release below.
    char *area = (char *)Memory_Alloc(APIGEN_TEXTSIZE, MEMORY_HEAP, __FILE__, __LINE__);
    ApiGenValue answer;
    memset(&answer, 0, sizeof(answer));
    answer.Text = area;
    // The && keeps the Operation from running on an incomplete set of arguments.
    if (read && !method->Operation(userContext, arguments, &answer))
        read = 0;
    // Reached after a failure too, so the return value, not the presence of "returnValue", tells
    // whether the call worked. It has to come before the release because answer.Text may still
    // point into area.
    ApiGen_StoreAnswer(result, method->ResultType, &answer);
    Memory_Free(area, APIGEN_TEXTSIZE, MEMORY_HEAP, __FILE__, __LINE__);
    return read ? 1 : 0;
}
