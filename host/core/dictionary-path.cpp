// dictionary-path.cpp - paths: the path of a node, looking a path up, the
// parent and leaf of a path text, and creating the Dictionaries a path names.
#include <string.h>

#include "core/dictionary-private.h"
#include "core/dictionary.h"
#include "core/text.h"

// A path walk that long only comes from a hostile text; refusing it keeps
// the recursion off the end of the stack.
#define DICTIONARY_MAXPATHSTEPS 1024

// ---------------------------------------------------------------------------
// The path of a node

// Puts component (and a dot after it when joined) in front of the path kept
// in buffer; the tail is cut when the buffer is full.
static void Path_Prepend(char *buffer, int32_t size, int32_t *length, const char *component,
                         int32_t componentLength, int withDot) {
    // One byte is held back for the final NUL, so size must be at least 1. With size 8 and "leaf"
    // in the buffer, prepending "root" with a dot gives room 7, add 5 and keep 2: the result is
    // "root.le".
    int32_t room = size - 1;
    int32_t add = componentLength + (withDot ? 1 : 0);
    if (add > room)
        add = room;
    int32_t keep = *length;
    if (keep + add > room)
        keep = room - add;
    // Source and target overlap when the kept text is longer than the shift, hence memmove.
    if (keep > 0)
        memmove(buffer + add, buffer, (size_t)keep);
    int32_t copy = componentLength < add ? componentLength : add;
    memcpy(buffer, component, (size_t)copy);
    // When the component alone fills the room, copy equals add and there is no place for the dot.
    if (withDot && copy < add)
        buffer[copy] = '.';
    *length = keep + add;
    buffer[*length] = 0;
}

// Builds the path from the leaf upwards, one component per level, until the level equal to
// ancestor has been added. Reaching the root without meeting ancestor returns 0, but the buffer
// then holds the path from the root; a NULL ancestor ends this way. A path cut to fit is not
// reported.
int32_t Dictionary_GetNodePath(Dictionary *d, DictionaryNode *node, Dictionary *ancestor,
                               char *buffer, int32_t size) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    OUT_CHECK(buffer);
    if (size < 1)
        return 0;
    buffer[0] = 0;
    int32_t length = 0;
    Dictionary *level = d;
    DictionaryNode *step = node;
    for (;;) {
        char component[DICTIONARY_MAXKEYLENGTH + 16];
        int32_t componentLength;
        if (step->Key != NULL && step->KeyLength > 0) {
            componentLength = (int32_t)step->KeyLength;
            if (componentLength > DICTIONARY_MAXKEYLENGTH)
                componentLength = DICTIONARY_MAXKEYLENGTH;
            memcpy(component, step->Key, (size_t)componentLength);
        } else {
            // Nodes without a key, or with an empty one, are written as their position in
            // brackets. The 16 spare bytes of component hold the longest int32_t with its brackets
            // and NUL.
            componentLength =
                String_Print(component, sizeof component, "[%d]", Dictionary_IndexOf(level, step));
        }
        // A bracket joins directly to what stands before it. Item 2 of list in root grows from
        // "[2]" to "list[2]" to "root.list[2]".
        int withDot = length > 0 && buffer[0] != '[';
        Path_Prepend(buffer, size, &length, component, componentLength, withDot);
        if (level == ancestor)
            return 1;
        if (level->Parent == NULL)
            return 0;
        step = level->ParentNode;
        level = level->Parent;
    }
}

// ---------------------------------------------------------------------------
// Lookup

static inline int Path_IsSeparator(char c) {
    return c == '.' || c == '\\' || c == '[' || c == ']';
}

// Declared ahead because lookup and Dictionary_Continue call each other, one level of recursion
// per path component.
static int32_t Dictionary_LookupPath(Dictionary *d, const char *path, Dictionary **owner,
                                     DictionaryNode **node, int32_t steps);

// The chosen node is the result when nothing remains; otherwise the rest of
// the path is looked up in its child.
static int32_t Dictionary_Continue(Dictionary *chosenOwner, DictionaryNode *chosen,
                                   const char *rest, Dictionary **owner, DictionaryNode **node,
                                   int32_t steps) {
    if (chosen == NULL)
        return 0;
    // Separators behind the component were skipped already, so "a." resolves just like "a".
    if (*rest == 0) {
        *owner = chosenOwner;
        *node = chosen;
        return 1;
    }
    if (chosen->Child == NULL)
        return 0;
    return Dictionary_LookupPath(Dictionary_NodeChild(chosenOwner, chosen), rest, owner, node,
                                 steps + 1);
}

// Handles a component that began with '[', passed without it: a position, key=value, next or
// last-child. Position and last-child choose a member of d; key=value and next choose a node in
// d's parent, so they fail at the root.
static int32_t Dictionary_LookupSelector(Dictionary *d, const char *selector, const char *rest,
                                         Dictionary **owner, DictionaryNode **node, int32_t steps) {
    if (String_IsNumeric(selector)) {
        int64_t index = String_ParseInt64(selector);
        // Checked before narrowing, since 4294967296 cut to 32 bits would become index 0.
        if (index < INT32_MIN || index > INT32_MAX)
            return 0;
        DictionaryNode *chosen = NULL;
        Dictionary_GetNodeAt(d, (int32_t)index, NULL, &chosen);
        return Dictionary_Continue(d, chosen, rest, owner, node, steps);
    }
    const char *equals = strchr(selector, '=');
    if (equals != NULL) {
        if (d->Parent == NULL)
            return 0;
        uint32_t keyLength = (uint32_t)(equals - selector);
        const char *value = equals + 1;
        uint32_t valueLength = (uint32_t)strlen(value);
        // The members of d are the condition, but the node chosen is the one holding d. In
        // "user[name=bob].age" a name member of user must equal bob, then age is looked up in user
        // again. A duplicate key whose value differs does not end the search.
        for (DictionaryNode *n = d->Nodes.First; n != NULL; n = n->Next) {
            if (!Node_KeyEquals(d, n, selector, keyLength))
                continue;
            const char *text = NULL;
            int32_t textLength = 0;
            if (!Dictionary_GetNodeValue(d, n, &text, &textLength))
                continue;
            if ((uint32_t)textLength != valueLength)
                continue;
            if (!Bytes_Equal(text, value, valueLength, d->CaseSensitive))
                continue;
            return Dictionary_Continue(d->Parent, d->ParentNode, rest, owner, node, steps);
        }
        return 0;
    }
    if (String_EqualsNoCase(selector, "next")) {
        if (d->Parent == NULL || d->ParentNode == NULL)
            return 0;
        // Moves sideways: "a[next]" is the node after a. When a is last, Next is NULL and the
        // lookup fails.
        return Dictionary_Continue(d->Parent, d->ParentNode->Next, rest, owner, node, steps);
    }
    if (String_EqualsNoCase(selector, "last-child"))
        return Dictionary_Continue(d, d->Nodes.Last, rest, owner, node, steps);
    return 0;
}

static int32_t Dictionary_LookupPath(Dictionary *d, const char *path, Dictionary **owner,
                                     DictionaryNode **node, int32_t steps) {
    // An empty Dictionary fails before its selector is read, so "a[next]" needs a to have at least
    // one member. steps counts components, not depth, because some selectors lead back to the
    // parent.
    if (path[0] == 0 || d->Nodes.Count == 0 || steps > DICTIONARY_MAXPATHSTEPS)
        return 0;
    // The component runs to the first separator from the second byte on,
    // wherever it is; it is compared cut to the key limit.
    size_t end = 1;
    while (path[end] != 0 && !Path_IsSeparator(path[end])) end++;
    // '[' is left standing so that the next component starts with it and is taken as a selector.
    // "a[2].b" splits into "a", "[2" and "b", the "]." being skipped.
    const char *rest = path + end;
    while (*rest == '.' || *rest == '\\' || *rest == ']') rest++;
    char component[DICTIONARY_MAXKEYLENGTH + 1];
    // Only the compared text is cut; rest was set from the full length, so an overlong component
    // is still passed over whole.
    size_t componentLength = end < DICTIONARY_MAXKEYLENGTH ? end : DICTIONARY_MAXKEYLENGTH;
    memcpy(component, path, componentLength);
    component[componentLength] = 0;
    if (component[0] == '[')
        return Dictionary_LookupSelector(d, component + 1, rest, owner, node, steps);
    for (DictionaryNode *n = d->Nodes.First; n != NULL; n = n->Next) {
        if (!Node_KeyEquals(d, n, component, (uint32_t)componentLength))
            continue;
        if (*rest == 0) {
            *owner = d;
            *node = n;
            return 1;
        }
        // Among duplicate keys the first through which the path resolves wins.
        if (n->Child != NULL &&
            Dictionary_LookupPath(Dictionary_NodeChild(d, n), rest, owner, node, steps + 1))
            return 1;
    }
    return 0;
}

// Both outputs are NULL on failure. On success owner is the Dictionary that directly holds node:
// a's child for "a.b", and possibly d's parent for a selector such as "[next]".
int32_t Dictionary_FindNodeByPath(Dictionary *d, const char *path, Dictionary **owner,
                                  DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(owner);
    OUT_CHECK(node);
    *owner = NULL;
    *node = NULL;
    if (path == NULL)
        return 0;
    if (Dictionary_LookupPath(d, path, owner, node, 0))
        return 1;
    *owner = NULL;
    *node = NULL;
    return 0;
}

static const char *Path_FindLastSeparator(const char *path) {
    const char *last = NULL;
    // ']' is left out, so "a[2]" splits at its '[' into parent "a" and leaf "[2]".
    for (const char *p = path; *p != 0; p++)
        if (*p == '.' || *p == '[' || *p == '\\')
            last = p;
    return last;
}

int32_t Dictionary_GetPathLeaf(const char *path, char *buffer, int32_t size) {
    OUT_CHECK(path);
    OUT_CHECK(buffer);
    const char *separator = Path_FindLastSeparator(path);
    const char *leaf = path;
    // The bracket stays with the leaf, which makes it a selector when looked up again; a dot or
    // backslash is dropped.
    if (separator != NULL)
        leaf = *separator == '[' ? separator : separator + 1;
    String_Copy(buffer, leaf, size);
    return 1;
}

int32_t Dictionary_GetPathParent(const char *path, char *buffer, int32_t size) {
    OUT_CHECK(path);
    OUT_CHECK(buffer);
    // Emptied first, so a path without a separator leaves an empty string and not old content.
    if (size > 0)
        buffer[0] = 0;
    const char *separator = Path_FindLastSeparator(path);
    if (separator == NULL || size < 1)
        return 0;
    int32_t length = (int32_t)(separator - path);
    if (length > size - 1)
        length = size - 1;
    memcpy(buffer, path, (size_t)length);
    buffer[length] = 0;
    // A separator in first place, as in "[2]", leaves no parent text and returns 0.
    return length > 0;
}

// Walks the path field by field, entering what exists and adding a Dictionary for what does not.
// An empty or NULL path yields d itself.
int32_t Dictionary_CreatePath(Dictionary *d, const char *path, Dictionary **result) {
    DICT_CHECK(d);
    OUT_CHECK(result);
    *result = d;
    if (path == NULL || path[0] == 0)
        return 1;
    Dictionary *current = d;
    char field[320];
    for (int32_t index = 0; String_GetField(path, '.', index, field, sizeof field); index++) {
        int32_t length = (int32_t)strlen(field);
        Dictionary *child = NULL;
        // A trailing '~' is stripped and the lookup skipped, so the add is requested even when
        // that key exists. "a.b~" enters an existing a but goes straight to adding b.
        if (length > 0 && field[length - 1] == '~') {
            field[length - 1] = 0;
            Dictionary_AddDictionary(current, field, &child, NULL);
        } else {
            Dictionary *owner = NULL;
            DictionaryNode *found = NULL;
            if (Dictionary_FindNodeByPath(current, field, &owner, &found)) {
                // A node without a child blocks the path. Dictionaries added for earlier fields
                // stay in the tree.
                if (found->Child == NULL) {
                    *result = NULL;
                    return 0;
                }
                // The child is fetched through owner, since a selector in the field can find a
                // node outside current.
                child = Dictionary_NodeChild(owner, found);
            } else {
                Dictionary_AddDictionary(current, field, &child, NULL);
            }
        }
        current = child;
    }
    *result = current;
    return 1;
}
