// dictionary.cpp - nodes, their keys, types and values, the node list and
// its navigation, roots and children, options and change reports. Paths,
// key-based operations, copy and merge, traces, delimited text and the
// operation table are in the dictionary-*.cpp files beside it.
#include "core/dictionary.h"

#include <math.h>
#include <string.h>

#include "core/dictionary-private.h"
#include "core/text.h"

// Keeps an ordered tree of typed nodes, in which a container node owns a child level with its own
// linked list of nodes. A root owns the three pools that its whole tree draws on, so any level can
// allocate and free, and clearing a pooled root needs no walk over the nodes. New text goes
// through one value setter and one key setter, which store it, report the change to the watching
// levels up to the root and then free the old text. A child can also be packed into a node-sized
// block without a Dictionary of its own, and it is unpacked when one is needed. Set the text
// storage option while the root is still empty, because texts are freed the way they were
// allocated.
static const char *const DictionaryTypeNames[DICTIONARY_TYPE_COUNT] = {
    "Unknown", "Null", "Boolean", "Int64", "Float64", "String", "List", "Dictionary"};

const char *Dictionary_GetTypeName(int32_t type) {
    if (type < 0 || type >= DICTIONARY_TYPE_COUNT)
        return "Unknown";
    return DictionaryTypeNames[type];
}

// ---------------------------------------------------------------------------
// Texts: from the string pool (freed only all at once) or the heap.

static char *Dictionary_AllocText(Dictionary *d, const char *data, uint32_t length) {
    // The extra byte holds a terminator, so the text can be passed on as a C string even though
    // its length is stored separately. With data NULL the text is filled with zeros instead of
    // being copied.
    char *text;
    if (d->UseStringPool)
        text = (char *)Pool_Alloc(d->StringPool, length + 1, __FILE__, __LINE__);
    else
        text = (char *)Memory_Alloc((int32_t)length + 1, MEMORY_HEAP, __FILE__, __LINE__);
    if (data != NULL)
        memcpy(text, data, length);
    else
        memset(text, 0, length);
    text[length] = 0;
    return text;
}

// The length must be the one the text was allocated with, because both branches hand back length +
// 1 bytes. Callers therefore save or use the stored length before they reset it. The caller's own
// pointer is not cleared, since this works on a copy of it.
static void Dictionary_FreeText(Dictionary *d, char *text, uint32_t length) {
    if (text == NULL)
        return;
    if (d->UseStringPool)
        Pool_Free(d->StringPool, &text, length + 1, __FILE__, __LINE__);
    else
        Memory_Free(text, (int32_t)length + 1, MEMORY_HEAP, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Change reports

enum { DICTIONARY_REPORT_REMOVE, DICTIONARY_REPORT_KEY, DICTIONARY_REPORT_VALUE };

// A kind that is neither a removal nor a key change counts as a value change, matching the last
// branch in Dictionary_Report.
static int Dictionary_Watches(const Dictionary *level, int kind) {
    if (kind == DICTIONARY_REPORT_REMOVE)
        return level->RemoveCallback != NULL;
    if (kind == DICTIONARY_REPORT_KEY)
        return level->KeyCallback != NULL;
    return level->ValueCallback != NULL;
}

// Every level from d up to its root that watches this kind of change hears
// of it, with the node's path as seen from that level. oldText is the old
// key or value (none for a removal).
static void Dictionary_Report(Dictionary *d, DictionaryNode *node, int kind, const char *oldText,
                              int32_t oldLength) {
    // levelNode is the member of the current level that contains the change. If key b changes
    // inside the child of root node a, the child level is given node b and the root is given node
    // a, while the path leads to b in both calls.
    DictionaryNode *levelNode = node;
    for (Dictionary *level = d; level != NULL;
         levelNode = level->ParentNode, level = level->Parent) {
        // The path is built after this test, so levels without a callback cost no more than a step
        // up the tree. The continue still runs the loop's step, which must read ParentNode before
        // level moves on to the parent.
        if (!Dictionary_Watches(level, kind))
            continue;
        char path[DICTIONARY_MAXPATH];
        Dictionary_GetNodePath(d, node, level, path, sizeof path);
        if (kind == DICTIONARY_REPORT_REMOVE)
            level->RemoveCallback(level, levelNode, level->RemoveContext, path);
        else if (kind == DICTIONARY_REPORT_KEY)
            level->KeyCallback(level, levelNode, level->KeyContext, path, oldText);
        else
            level->ValueCallback(level, levelNode, level->ValueContext, path, oldText, oldLength);
    }
}

// In a List the key of an item is its position: every item from `from` on moved.
static void Dictionary_ReportShift(Dictionary *d, DictionaryNode *from) {
    if (!Dictionary_IsListChild(d))
        return;
    // Reports carry no old key here. After an insertion at the front of a list of three items, the
    // three that moved back are reported one by one.
    for (DictionaryNode *n = from; n != NULL; n = n->Next)
        Dictionary_Report(d, n, DICTIONARY_REPORT_KEY, NULL, 0);
}

// ---------------------------------------------------------------------------
// Creation of roots and children

// A cleared root keeps this much of each pool for the next tree.
#define DICTIONARY_KEEPBYTES 65536

// What every Dictionary holds before its options: the table, the trace and
// the node list's magic.
static void Dictionary_InitFields(Dictionary *d) {
    d->Interface = DictionaryOperations;
    d->Trace.Object = d;
    d->Trace.TypeName = "Dictionary";
    d->Trace.Forced = 1;
    d->Nodes.Magic = DICTIONARY_NODE_MAGIC;
    // These are the defaults of a new root: keys differ by case, equal keys may repeat and texts
    // come from the string pool. A child starts from the same values but then takes over its
    // parent's.
    d->CaseSensitive = 1;
    d->AllowDuplicates = 1;
    d->UseStringPool = 1;
}

// A new child before its parent's options: made once, so that creating a
// child is one copy instead of clearing and filling a thousand bytes.
static Dictionary DictionaryChildTemplate;

static const Dictionary *Dictionary_BuildChildTemplate(void) {
    // Children are not started through Class_Begin as roots are, so the magic that checks rely on
    // is put into the template by hand. The static storage leaves the remaining fields zero,
    // including links, pools and callbacks.
    DictionaryChildTemplate.Header.Magic = DICTIONARY_MAGIC;
    Dictionary_InitFields(&DictionaryChildTemplate);
    return &DictionaryChildTemplate;
}

static Dictionary *Dictionary_NewChild(Dictionary *d, DictionaryNode *node) {
    // The function-local static is initialised once, on the first call, and later calls just read
    // the finished template.
    static const Dictionary *const childTemplate = Dictionary_BuildChildTemplate();
    Dictionary *child =
        (Dictionary *)Pool_Alloc(d->DictionaryPool, sizeof(Dictionary), __FILE__, __LINE__);
    memcpy((void *)child, (const void *)childTemplate, sizeof(Dictionary));
    // The copied trace still points at the template, so it has to be redirected to this child.
    child->Trace.Object = child;
    // Options are copied at creation time, so a later change in the parent does not reach this
    // child. Callbacks are not copied. The parent's are still reached because Dictionary_Report
    // climbs through Parent.
    child->CaseSensitive = d->CaseSensitive;
    child->AllowDuplicates = d->AllowDuplicates;
    child->UseStringPool = d->UseStringPool;
    // The child borrows the root's pools and does not own them. Dictionary_DestroyRoot alone
    // deletes them.
    child->DictionaryPool = d->DictionaryPool;
    child->NodePool = d->NodePool;
    child->StringPool = d->StringPool;
    child->Parent = d;
    child->ParentNode = node;
    return child;
}

static void Dictionary_ReleaseChild(Dictionary *d, Dictionary **child) {
    (*child)->Header.Magic = 0;  // a stale pointer fails the check loudly
    Pool_Free(d->DictionaryPool, child, sizeof(Dictionary), __FILE__, __LINE__);
}

// Turns a packed child back into a full Dictionary. The member nodes stay where they are and just
// the list header is copied, so pointers to members remain valid.
Dictionary *Dictionary_UnpackChild(Dictionary *d, DictionaryNode *node) {
    // The members' own containers are packed too: none points back here.
    DictionaryPacked *packed = (DictionaryPacked *)(void *)node->Child;
    Dictionary *child = Dictionary_NewChild(d, node);
    child->Nodes = packed->Nodes;
    // These replace the values Dictionary_NewChild took from the parent, because the child may
    // have had different options when it was packed.
    child->CaseSensitive = packed->CaseSensitive;
    child->AllowDuplicates = packed->AllowDuplicates;
    packed->Nodes.Magic = 0;
    // The packed block was taken from the node pool as one node, so it goes back there with the
    // size of a node and not of DictionaryPacked.
    Pool_Free(d->NodePool, &packed, sizeof(DictionaryNode), __FILE__, __LINE__);
    node->Child = child;
    node->Packed = 0;
    return child;
}

// 1 when a removal in d would reach a callback.
static int Dictionary_HearsRemovals(const Dictionary *d) {
    // A callback on any ancestor counts, since reports climb to the root. The answer decides
    // whether members may be freed without telling anyone.
    for (const Dictionary *level = d; level != NULL; level = level->Parent)
        if (level->RemoveCallback != NULL)
            return 1;
    return 0;
}

// Frees the members of a packed child, last first as emptying does, and the
// list itself: what emptying it as a Dictionary would do where no callback
// hears the removals. Packed levels come from documents, so the depth is a
// reader's.
static void Dictionary_DropPacked(Dictionary *d, DictionaryNode *node) {
    DictionaryPacked *packed = (DictionaryPacked *)(void *)node->Child;
    for (DictionaryNode *member = packed->Nodes.Last; member != NULL;) {
        // The link is read before the member goes back to the pool, after which its fields must
        // not be used.
        DictionaryNode *previous = member->Prev;
        // Containers inside a packed child are packed as well, because Dictionary_PackChild
        // refuses any other member. The recursion can therefore treat the child as packed without
        // testing the flag.
        if (member->Child != NULL)
            Dictionary_DropPacked(d, member);
        Dictionary_FreeText(d, member->Key, member->KeyLength);
        Dictionary_FreeText(d, member->Value, member->ValueLength);
        member->Magic = 0;
        Pool_Free(d->NodePool, &member, sizeof(DictionaryNode), __FILE__, __LINE__);
        member = previous;
    }
    packed->Nodes.Magic = 0;
    Pool_Free(d->NodePool, &packed, sizeof(DictionaryNode), __FILE__, __LINE__);
    node->Child = NULL;
    node->Packed = 0;
}

// Removes every member of node's child and frees the child.
static void Dictionary_DropChild(Dictionary *d, DictionaryNode *node) {
    // The short way skips building a Dictionary for each packed level. It is open only when no
    // level up to the root has a remove callback, since otherwise each member's removal has to be
    // reported.
    if (node->Packed && !Dictionary_HearsRemovals(d)) {
        Dictionary_DropPacked(d, node);
        return;
    }
    Dictionary_EmptyNodes(Dictionary_NodeChild(d, node));
    Dictionary_ReleaseChild(d, &node->Child);
}

// Replaces the child's Dictionary with a small block holding its list and two options. Returns 0
// and changes nothing when the node has no child, is already packed or does not qualify. After
// success, earlier pointers to the child Dictionary are stale, while pointers to its members still
// hold.
int32_t Dictionary_PackChild(Dictionary *d, DictionaryNode *node) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    if (!Node_IsContainerType(Node_Type(node)) || node->Child == NULL || node->Packed)
        return 0;
    Dictionary *child = node->Child;
    // The packed form has no room for callbacks or a print function, so a child that has one must
    // stay a full Dictionary.
    if (child->Parent != d || child->ParentNode != node || child->RemoveCallback != NULL ||
        child->KeyCallback != NULL || child->ValueCallback != NULL || child->PrintFunction != NULL)
        return 0;
    // A member's Dictionary would point back at the child given up here.
    for (DictionaryNode *n = child->Nodes.First; n != NULL; n = n->Next)
        if (n->Child != NULL && !n->Packed)
            return 0;
    // The block is borrowed from the node pool, so DictionaryPacked must not grow larger than a
    // DictionaryNode.
    DictionaryPacked *packed =
        (DictionaryPacked *)Pool_Alloc(d->NodePool, sizeof(DictionaryNode), __FILE__, __LINE__);
    packed->Nodes = child->Nodes;
    packed->CaseSensitive = (uint8_t)child->CaseSensitive;
    packed->AllowDuplicates = (uint8_t)child->AllowDuplicates;
    // The list and options must have been copied by now, because this gives up the Dictionary that
    // held them.
    Dictionary_ReleaseChild(d, &node->Child);
    node->Child = (Dictionary *)(void *)packed;
    node->Packed = 1;
    return 1;
}

// Takes the member list from the node itself and does not ask for the child's Dictionary. An empty
// container and a node without members both give 0 and a NULL first.
int32_t Dictionary_GetFirstMember(Dictionary *d, DictionaryNode *node, DictionaryNode **first) {
    DICT_CHECK(d);
    OUT_CHECK(first);
    *first = NULL;
    NODE_CHECK(node);
    DictionaryNodeList *members = Node_Members(node);
    if (members == NULL || members->First == NULL)
        return 0;
    *first = members->First;
    return 1;
}

// Also registered in Dictionary_Create as the class's delete function. The tree is cleared before
// the pools are deleted, because texts on the heap can be found only through nodes that live in
// the node pool.
static int Dictionary_DestroyRoot(Dictionary **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, DICTIONARY_MAGIC);
    Dictionary *d = *handle;
    Dictionary_Clear(d);
    Pool_Delete(&d->DictionaryPool);
    Pool_Delete(&d->NodePool);
    Pool_Delete(&d->StringPool);
    return Class_End(handle, sizeof(Dictionary), memoryFlags, __FILE__, __LINE__);
}

// Builds an empty root together with its three pools. The caller owns it and ends it with
// Dictionary_Delete.
int32_t Dictionary_Create(Dictionary **out) {
    OUT_CHECK(out);
    *out = NULL;
    Dictionary *d = (Dictionary *)Memory_Alloc(sizeof(Dictionary), MEMORY_HEAP, __FILE__, __LINE__);
    Class_Begin(d, DICTIONARY_MAGIC, (ClassDeleteFunctionEx)Dictionary_DestroyRoot);
    Dictionary_InitFields(d);
    // Nodes and children carry their own magic: unless memory is being
    // tracked, their pools keep no record of who took each member.
    MemoryStatistics memory;
    Memory_GetStatistics(&memory);
    Pool_Create(&d->DictionaryPool, __FILE__, __LINE__);
    Pool_SetMemberSize(d->DictionaryPool, sizeof(Dictionary));
    Pool_SetChunkSize(d->DictionaryPool, DICTIONARY_POOLCHUNKCOUNT);
    Pool_Create(&d->NodePool, __FILE__, __LINE__);
    Pool_SetMemberSize(d->NodePool, sizeof(DictionaryNode));
    Pool_SetChunkSize(d->NodePool, DICTIONARY_POOLCHUNKCOUNT);
    if (!memory.TrackingEnabled) {
        Pool_SetUntracked(d->DictionaryPool);
        Pool_SetUntracked(d->NodePool);
    }
    // Texts vary in length, so this pool is switched to string mode and is set up with large
    // blocks, one to a chunk, instead of fixed-size members.
    Pool_Create(&d->StringPool, __FILE__, __LINE__);
    Pool_SetMemberSize(d->StringPool, DICTIONARY_STRINGBLOCKSIZE);
    Pool_SetChunkSize(d->StringPool, 1);
    Pool_SetStringMode(d->StringPool);
    *out = d;
    return 1;
}

int32_t Dictionary_Delete(Dictionary **handle) {
    CLASS_CHECK_HANDLE(handle, DICTIONARY_MAGIC);
    // Children are freed with their node, by Dictionary_RemoveNode or by a change of the node's
    // type.
    if ((*handle)->Parent != NULL) {
        // A child belongs to its node; deleting it would tear the tree.
        Dictionary_Print(*handle, "Delete refused: not a root dictionary");
        return 0;
    }
    return Dictionary_DestroyRoot(handle, MEMORY_HEAP);
}

// Empties the level but keeps its options and callbacks. Pointers to nodes, children and texts
// below it become stale.
int32_t Dictionary_Clear(Dictionary *d) {
    DICT_CHECK(d);
    if (d->Parent == NULL && d->UseStringPool) {
        // The whole tree lives in the three pools: drop it at once, keeping
        // a little of each pool for the next tree (a reader reset per reply).
        d->Nodes.First = NULL;
        d->Nodes.Last = NULL;
        d->Nodes.Count = 0;
        Pool_Recycle(d->DictionaryPool, DICTIONARY_KEEPBYTES);
        Pool_Recycle(d->NodePool, DICTIONARY_KEEPBYTES);
        Pool_Recycle(d->StringPool, DICTIONARY_KEEPBYTES);
        return 1;
    }
    // A child shares its pools with the rest of the tree, and a root with texts on the heap must
    // free them one by one, so both have to be emptied node by node.
    Dictionary_EmptyNodes(d);
    if (d->Parent == NULL)
        Pool_FreeAll(d->StringPool);
    return 1;
}

// ---------------------------------------------------------------------------
// Node values, keys and types

int32_t Dictionary_SetNodeValue(Dictionary *d, DictionaryNode *node, const char *data,
                                int32_t length) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    if (length < 0)
        length = 0;
    // Writing the same text again neither allocates nor calls a value callback.
    if (length > 0 && node->Value != NULL && node->ValueLength == (uint32_t)length &&
        data != NULL && memcmp(node->Value, data, (size_t)length) == 0)
        return 1;
    // The old text outlives both the copy of the new one and the report. This lets data point into
    // the node's own value and lets a callback read the old text, while the node already shows the
    // new one.
    char *oldValue = node->Value;
    uint32_t oldLength = node->ValueLength;
    node->Value = NULL;
    node->ValueLength = 0;
    int32_t type = Node_Type(node);
    int stored = 0;
    if (type == DICTIONARY_TYPE_NULL) {
        // keeps no text
    } else if (type == DICTIONARY_TYPE_BOOLEAN) {
        // A Boolean keeps its value as a flag in the type byte and stores no text. The first
        // letter decides, so "True" sets the flag and "false" clears it, and a call without data
        // leaves the flag as it was.
        if (data != NULL && length > 0)
            node->Type = (data[0] == 't' || data[0] == 'T')
                             ? (uint8_t)(DICTIONARY_TYPE_BOOLEAN | DICTIONARY_TYPE_BOOLEANTRUE)
                             : (uint8_t)DICTIONARY_TYPE_BOOLEAN;
    } else if (length > 0) {
        node->Value = Dictionary_AllocText(d, data, (uint32_t)length);
        node->ValueLength = (uint32_t)length;
        stored = 1;
    }
    // Clearing a value, setting a Boolean and storing text in a node of another type are all
    // silent. Dictionary_SetNodeType relies on this when it drops the old text.
    if (stored && (type == DICTIONARY_TYPE_INT64 || type == DICTIONARY_TYPE_FLOAT64 ||
                   type == DICTIONARY_TYPE_STRING))
        Dictionary_Report(d, node, DICTIONARY_REPORT_VALUE, oldValue, (int32_t)oldLength);
    Dictionary_FreeText(d, oldValue, oldLength);
    return 1;
}

// Gives a pointer and no copy. For stored text it points into the node and becomes stale when the
// value is changed or the node is removed.
int32_t Dictionary_GetNodeValue(Dictionary *d, DictionaryNode *node, const char **text,
                                int32_t *length) {
    DICT_CHECK(d);
    OUT_CHECK(text);
    *text = NULL;
    if (length != NULL)
        *length = 0;
    NODE_CHECK(node);
    const char *value = node->Value;
    int32_t valueLength = (int32_t)node->ValueLength;
    switch (Node_Type(node)) {
        // Null and Boolean nodes hold no text, so they answer with fixed strings. A true Boolean
        // gives "true" and length 4.
        case DICTIONARY_TYPE_NULL:
            value = "null";
            valueLength = 4;
            break;
        case DICTIONARY_TYPE_BOOLEAN:
            value = (node->Type & DICTIONARY_TYPE_BOOLEANTRUE) ? "true" : "false";
            valueLength = (node->Type & DICTIONARY_TYPE_BOOLEANTRUE) ? 4 : 5;
            break;
        case DICTIONARY_TYPE_STRING:
            // A String without text is a valid empty string and succeeds. A number without text
            // falls through to the NULL test below and returns 0.
            if (value == NULL) {
                value = "";
                valueLength = 0;
            }
            break;
        default:
            break;
    }
    if (value == NULL)
        return 0;
    *text = value;
    if (length != NULL)
        *length = valueLength;
    return 1;
}

// The length counts bytes, so the key may come from the middle of a larger buffer. A NULL or empty
// key removes the node's key, and no report is made for that.
int32_t Dictionary_SetNodeKeyLength(Dictionary *d, DictionaryNode *node, const char *key,
                                    int32_t length) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    if (key == NULL || length < 0)
        length = 0;
    if (length > DICTIONARY_MAXKEYLENGTH) {
        // The key may hold any byte and need not be terminated: log a copy.
        char *shown = (char *)Memory_Alloc(length + 1, MEMORY_HEAP, __FILE__, __LINE__);
        memcpy(shown, key, (size_t)length);
        Dictionary_Print(d, "Key exceeds maximum length %s (%d > %d)", shown, length,
                         DICTIONARY_MAXKEYLENGTH);
        Memory_Free(shown, length + 1, MEMORY_HEAP, __FILE__, __LINE__);
        // An overlong key is cut and still accepted. Dictionary_FindNode cuts the searched key at
        // the same limit, so the two must stay in step.
        length = DICTIONARY_MAXKEYLENGTH;
    }
    // As with values, the old key is freed last, so that a callback can still read it and key may
    // point into the old one.
    char *oldKey = node->Key;
    uint32_t oldLength = node->KeyLength;
    node->Key = NULL;
    node->KeyLength = 0;
    if (length > 0) {
        node->Key = Dictionary_AllocText(d, key, (uint32_t)length);
        node->KeyLength = (uint32_t)length;
        Dictionary_Report(d, node, DICTIONARY_REPORT_KEY, oldKey, 0);
    }
    Dictionary_FreeText(d, oldKey, oldLength);
    return 1;
}

int32_t Dictionary_SetNodeKey(Dictionary *d, DictionaryNode *node, const char *key) {
    return Dictionary_SetNodeKeyLength(d, node, key, key != NULL ? (int32_t)strlen(key) : 0);
}

int32_t Dictionary_GetNodeKey(Dictionary *d, DictionaryNode *node, char *buffer, int32_t size) {
    DICT_CHECK(d);
    OUT_CHECK(buffer);
    if (size > 0)
        buffer[0] = 0;
    NODE_CHECK(node);
    if (node->Key == NULL)
        return 0;
    String_Copy(buffer, node->Key, size);
    return 1;
}

// The pointer leads into the node and is good until the key is set again or the node is removed. A
// node without a key gives 0.
int32_t Dictionary_GetNodeKeyPtr(Dictionary *d, DictionaryNode *node, const char **key) {
    DICT_CHECK(d);
    OUT_CHECK(key);
    *key = NULL;
    NODE_CHECK(node);
    if (node->Key == NULL)
        return 0;
    *key = node->Key;
    return 1;
}

// Changes the type and discards what the node held, both text and members. To switch between List
// and Dictionary and keep the members, use Dictionary_SetContainerType.
int32_t Dictionary_SetNodeType(Dictionary *d, DictionaryNode *node, int32_t type) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    uint8_t typeByte = (uint8_t)type;
    // The low seven bits carry the type and are checked alone, so a byte with the top bit set can
    // pass too.
    if ((typeByte & 0x7f) >= DICTIONARY_TYPE_COUNT)
        return 0;
    // The whole byte is compared. Setting the same container type again keeps its members, but
    // setting plain Boolean on a node that is true continues below and leaves it false.
    if (node->Type == typeByte)
        return 1;
    Dictionary_SetNodeValue(d, node, NULL, 0);
    if (node->Child != NULL)
        Dictionary_DropChild(d, node);
    node->Type = typeByte;
    // A container node gets its empty child here, at once, so later code can add members without
    // creating the level first.
    if (Node_IsContainerType(typeByte & 0x7f))
        node->Child = Dictionary_NewChild(d, node);
    return 1;
}

int32_t Dictionary_GetNodeType(Dictionary *d, DictionaryNode *node, int32_t *type) {
    DICT_CHECK(d);
    OUT_CHECK(type);
    *type = 0;
    NODE_CHECK(node);
    *type = Node_Type(node);
    return 1;
}

int32_t Dictionary_IsNodeType(Dictionary *d, DictionaryNode *node, int32_t type) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    return Node_Type(node) == type;
}

int32_t Dictionary_IsNodeContainer(Dictionary *d, DictionaryNode *node) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    return Node_IsContainerType(Node_Type(node));
}

int32_t Dictionary_IsNodeNull(Dictionary *d, DictionaryNode *node) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    return Node_Type(node) == DICTIONARY_TYPE_NULL;
}

// ---------------------------------------------------------------------------
// Typed node accessors

int32_t Dictionary_SetNodeStringV(Dictionary *d, DictionaryNode *node, const char *format,
                                  va_list arguments) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    OUT_CHECK(format);
    if (Node_Type(node) == DICTIONARY_TYPE_NULL)
        return 1;
    // A va_list is used up by reading it, so the measuring and the writing pass each work on their
    // own copy and the caller's list stays untouched.
    va_list measure;
    va_copy(measure, arguments);
    int32_t length = String_GetFormattedLengthV(format, measure);
    va_end(measure);
    if (length < 0)
        length = 0;
    char *scratch = (char *)Memory_Alloc(length + 1, MEMORY_HEAP, __FILE__, __LINE__);
    va_list write;
    va_copy(write, arguments);
    int32_t written = String_PrintV(scratch, length + 1, format, write);
    va_end(write);
    // The text is formatted into a scratch buffer first, so the arguments may include the node's
    // current value. How the text is kept then depends on the node's type, as for any other value.
    Dictionary_SetNodeValue(d, node, scratch, written);
    // The size must match the allocation, which is why the written length is kept in a separate
    // variable.
    Memory_Free(scratch, length + 1, MEMORY_HEAP, __FILE__, __LINE__);
    return 1;
}

int32_t Dictionary_SetNodeString(Dictionary *d, DictionaryNode *node, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int32_t result = Dictionary_SetNodeStringV(d, node, format, arguments);
    va_end(arguments);
    return result;
}

// Only String nodes succeed, and numbers are not converted. The result is a readable string even
// on a mismatch, because text is set to an empty one first.
int32_t Dictionary_GetNodeStringPtr(Dictionary *d, DictionaryNode *node, const char **text) {
    DICT_CHECK(d);
    OUT_CHECK(text);
    *text = "";
    NODE_CHECK(node);
    if (Node_Type(node) != DICTIONARY_TYPE_STRING)
        return 0;
    if (node->Value != NULL)
        *text = node->Value;
    return 1;
}

int32_t Dictionary_GetNodeString(Dictionary *d, DictionaryNode *node, char *buffer, int32_t size) {
    DICT_CHECK(d);
    OUT_CHECK(buffer);
    if (size > 0)
        buffer[0] = 0;
    const char *text = NULL;
    if (!Dictionary_GetNodeStringPtr(d, node, &text))
        return 0;
    String_Copy(buffer, text, size);
    return 1;
}

static int Node_IsNumber(const DictionaryNode *node) {
    int32_t type = Node_Type(node);
    return type == DICTIONARY_TYPE_INT64 || type == DICTIONARY_TYPE_FLOAT64;
}

// Decimal and "0x" texts read as integers; a text with an exponent ("1e3",
// "2.5E+2") is a double, truncated toward zero and saturated to 64 bits, so
// a document's 1e3 reads as 1000 and not as 1.
static int64_t Text_ToInt64(const char *text) {
    if (text == NULL)
        return 0;
    const char *p = text;
    if (*p == '-' || *p == '+')
        p++;
    // Hexadecimal must be tested before the exponent, since e is also a hex digit: "0x1e3" is 483
    // and not a number with an exponent.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        return String_ParseInt64(text);
    if (strchr(text, 'e') == NULL && strchr(text, 'E') == NULL)
        return String_ParseInt64(text);
    double value = String_ParseDouble(text);
    // NaN is the one value that differs from itself. Converting it to an integer has no defined
    // result, so it becomes 0.
    if (value != value)
        return 0;
    // The constant rounds to 2 to the power of 63 as a double, one more than INT64_MAX. Everything
    // from there on is out of range for the cast, so "1e30" gives INT64_MAX.
    if (value >= 9223372036854775807.0)
        return INT64_MAX;
    if (value <= -9223372036854775808.0)
        return INT64_MIN;
    return (int64_t)value;
}

// Both number types are accepted, whatever form their text has. A number node that was never given
// a value reads as 0 and still succeeds, so the return value tells about the type and not about
// the text.
int32_t Dictionary_GetNodeInt64(Dictionary *d, DictionaryNode *node, int64_t *value) {
    DICT_CHECK(d);
    OUT_CHECK(value);
    *value = 0;
    NODE_CHECK(node);
    if (!Node_IsNumber(node))
        return 0;
    *value = Text_ToInt64(node->Value);
    return 1;
}

int32_t Dictionary_GetNodeInt32(Dictionary *d, DictionaryNode *node, int32_t *value) {
    OUT_CHECK(value);
    *value = 0;
    int64_t wide = 0;
    if (!Dictionary_GetNodeInt64(d, node, &wide))
        return 0;
    *value = (int32_t)(uint32_t)(uint64_t)wide;  // the low 32 bits
    return 1;
}

// "nan" in any case and with either sign: the text a NaN is set with
// ("%g") and a property list's. The number reader has no text for NaN and
// read it as 0.
static int Text_IsNaN(const char *text) {
    if (*text == '-' || *text == '+')
        text++;
    return String_EqualsNoCase(text, "nan");
}

int32_t Dictionary_GetNodeFloat64(Dictionary *d, DictionaryNode *node, double *value) {
    DICT_CHECK(d);
    OUT_CHECK(value);
    *value = 0.0;
    NODE_CHECK(node);
    if (!Node_IsNumber(node))
        return 0;
    // NaN has to be recognised before the number reader sees the text. A number node without text
    // gives 0.0 and succeeds.
    if (node->Value != NULL && Text_IsNaN(node->Value))
        *value = NAN;
    else
        *value = node->Value != NULL ? String_ParseDouble(node->Value) : 0.0;
    return 1;
}

int32_t Dictionary_GetNodeBoolean(Dictionary *d, DictionaryNode *node, int32_t *value) {
    DICT_CHECK(d);
    OUT_CHECK(value);
    *value = 0;
    NODE_CHECK(node);
    if (Node_Type(node) != DICTIONARY_TYPE_BOOLEAN)
        return 0;
    *value = (node->Type & DICTIONARY_TYPE_BOOLEANTRUE) ? 1 : 0;
    return 1;
}

// Numbers are kept as text, and the node's type is not changed, so set the type first. The longest
// value, "-9223372036854775808", has 20 characters and fits the buffer with its terminator.
int32_t Dictionary_SetNodeInt64(Dictionary *d, DictionaryNode *node, int64_t value) {
    char text[32];
    int32_t length = String_Print(text, sizeof text, "%lld", value);
    return Dictionary_SetNodeValue(d, node, text, length);
}

int32_t Dictionary_SetNodeInt32(Dictionary *d, DictionaryNode *node, int32_t value) {
    char text[16];
    int32_t length = String_Print(text, sizeof text, "%d", value);
    return Dictionary_SetNodeValue(d, node, text, length);
}

int32_t Dictionary_SetNodeFloat64(Dictionary *d, DictionaryNode *node, double value) {
    char text[64];
    // This format can switch to an exponent: 1000000.0 is stored as "1e+06". Text_ToInt64 handles
    // that form, so reading the node as an integer gives 1000000 and not 1.
    int32_t length = String_Print(text, sizeof text, "%g", value);
    return Dictionary_SetNodeValue(d, node, text, length);
}

int32_t Dictionary_SetNodeBoolean(Dictionary *d, DictionaryNode *node, int32_t value) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    // Only the value 1 means true here, so 2 is stored as false. A node of another type goes
    // through the general setter with the word as its text.
    if (Node_Type(node) != DICTIONARY_TYPE_BOOLEAN)
        return Dictionary_SetNodeValue(d, node, value == 1 ? "true" : "false", value == 1 ? 4 : 5);
    // The flag is written directly, so no value callback is called, just as when a Boolean is set
    // from text.
    node->Type = value == 1 ? (uint8_t)(DICTIONARY_TYPE_BOOLEAN | DICTIONARY_TYPE_BOOLEANTRUE)
                            : (uint8_t)DICTIONARY_TYPE_BOOLEAN;
    return 1;
}

int32_t Dictionary_SetNodeNull(Dictionary *d, DictionaryNode *node) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    return 1;
}

// Asks for the child as a full Dictionary, which stays owned by the node and must not be deleted
// by the caller. Packing the child, changing the node's type or removing the node makes the
// pointer stale.
int32_t Dictionary_GetNodeDictionary(Dictionary *d, DictionaryNode *node, Dictionary **child) {
    DICT_CHECK(d);
    OUT_CHECK(child);
    *child = NULL;
    NODE_CHECK(node);
    if (node->Child == NULL)
        return 0;
    *child = Dictionary_NodeChild(d, node);
    return 1;
}

// ---------------------------------------------------------------------------
// Creating and removing nodes

int32_t Dictionary_FindNode(Dictionary *d, const char *key, DictionaryNode *startNode,
                            DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    *node = NULL;
    if (key == NULL)
        return 0;
    if (startNode != NULL)
        NODE_CHECK(startNode);
    uint32_t keyLength = (uint32_t)strlen(key);
    int64_t target = -1;
    // A key such as "[2]" also names a position. Positions count from the start node, so "[0]"
    // gives startNode itself when one is passed. For other keys target stays -1, which the counter
    // cannot reach.
    if (keyLength >= 2 && key[0] == '[' && key[keyLength - 1] == ']')
        target = String_ParseInt64(key + 1);
    // Stored keys were cut to the limit: compare the searched key cut alike,
    // or a setter with a long key would add a node on every call.
    if (keyLength > DICTIONARY_MAXKEYLENGTH)
        keyLength = DICTIONARY_MAXKEYLENGTH;
    int64_t counter = 0;
    for (DictionaryNode *n = startNode != NULL ? startNode : d->Nodes.First; n != NULL;
         n = n->Next, counter++) {
        // Position and key are tested on the same node, so a node whose key really is "[2]" can be
        // found too, and whichever comes first in the list wins.
        if (counter == target || Node_KeyEquals(d, n, key, keyLength)) {
            *node = n;
            return 1;
        }
    }
    return 0;
}

// With afterNode NULL the node goes to the front. If duplicates are off and the key exists, the
// existing node is returned where it stands, with its value unchanged, and the result is still 1.
int32_t Dictionary_InsertNodeAfter(Dictionary *d, DictionaryNode *afterNode, const char *key,
                                   DictionaryNode **out) {
    DICT_CHECK(d);
    if (out != NULL)
        *out = NULL;
    if (afterNode != NULL)
        NODE_CHECK(afterNode);
    if (!d->AllowDuplicates && key != NULL && key[0] != 0) {
        DictionaryNode *existing = NULL;
        if (Dictionary_FindNode(d, key, NULL, &existing)) {
            if (out != NULL)
                *out = existing;
            return 1;
        }
    }
    DictionaryNode *node =
        (DictionaryNode *)Pool_Alloc(d->NodePool, sizeof(DictionaryNode), __FILE__, __LINE__);
    memset((void *)node, 0, sizeof(DictionaryNode));
    node->Magic = DICTIONARY_NODE_MAGIC;
    // The key is set before the node is linked, so a key callback runs while the node is not yet
    // in the list or its count.
    Dictionary_SetNodeKey(d, node, key);
    if (afterNode != NULL) {
        node->Prev = afterNode;
        node->Next = afterNode->Next;
        if (afterNode->Next != NULL)
            afterNode->Next->Prev = node;
        else
            d->Nodes.Last = node;
        afterNode->Next = node;
    } else {
        // On an empty list the new node becomes both first and last, which is also how appending
        // to an empty level works, since Last is then NULL.
        node->Next = d->Nodes.First;
        if (d->Nodes.First != NULL)
            d->Nodes.First->Prev = node;
        else
            d->Nodes.Last = node;
        d->Nodes.First = node;
    }
    d->Nodes.Count++;
    // In a List the items after the new one moved back by one, and they are reported once the
    // links and the count are right.
    Dictionary_ReportShift(d, node->Next);
    if (out != NULL)
        *out = node;
    return 1;
}

int32_t Dictionary_AppendNode(Dictionary *d, const char *key, DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    return Dictionary_InsertNodeAfter(d, d->Nodes.Last, key, node);
}

// Unlike Dictionary_AppendNode, this accepts NULL for node, for callers that do not need the new
// one.
int32_t Dictionary_AddNode(Dictionary *d, const char *key, DictionaryNode **node) {
    DICT_CHECK(d);
    return Dictionary_InsertNodeAfter(d, d->Nodes.Last, key, node);
}

// Frees the node with everything below it and sets the caller's pointer to NULL. Members go first,
// so a remove callback hears of them before it hears of their container.
int32_t Dictionary_RemoveNode(Dictionary *d, DictionaryNode **handle) {
    DICT_CHECK(d);
    OUT_CHECK(handle);
    DictionaryNode *node = *handle;
    NODE_CHECK(node);
    if (node->Child != NULL && node->Packed && !Dictionary_HearsRemovals(d))
        Dictionary_DropPacked(d, node);
    else if (node->Child != NULL)
        Dictionary_EmptyNodes(Dictionary_NodeChild(d, node));
    // The node is still linked and still has its key and value at this point, which the path and
    // the callback need. Unlinking must stay after the report.
    Dictionary_Report(d, node, DICTIONARY_REPORT_REMOVE, NULL, 0);
    // Clearing reports nothing: no callback is set on the way out.
    Dictionary_FreeText(d, node->Key, node->KeyLength);
    node->Key = NULL;
    node->KeyLength = 0;
    Dictionary_FreeText(d, node->Value, node->ValueLength);
    node->Value = NULL;
    node->ValueLength = 0;
    if (node->Child != NULL)
        Dictionary_ReleaseChild(d, &node->Child);
    node->Type = 0;
    // The successor is remembered because the shift is reported after the node has been freed,
    // when the remaining items have their new positions.
    DictionaryNode *next = node->Next;
    if (node->Prev != NULL)
        node->Prev->Next = node->Next;
    else
        d->Nodes.First = node->Next;
    if (node->Next != NULL)
        node->Next->Prev = node->Prev;
    else
        d->Nodes.Last = node->Prev;
    d->Nodes.Count--;
    node->Magic = 0;
    Pool_Free(d->NodePool, &node, sizeof(DictionaryNode), __FILE__, __LINE__);
    Dictionary_ReportShift(d, next);
    *handle = NULL;
    return 1;
}

// Links an unlinked node after afterNode (NULL: first).
static void Dictionary_LinkNode(Dictionary *d, DictionaryNode *afterNode, DictionaryNode *node) {
    // Both links are overwritten, so whatever the node still held from its previous list does not
    // matter.
    node->Prev = afterNode;
    node->Next = afterNode != NULL ? afterNode->Next : d->Nodes.First;
    if (node->Next != NULL)
        node->Next->Prev = node;
    else
        d->Nodes.Last = node;
    if (afterNode != NULL)
        afterNode->Next = node;
    else
        d->Nodes.First = node;
    d->Nodes.Count++;
}

// Relinks a node with its key, value and members, copying nothing. The caller guarantees that node
// is in source and afterNode, if given, is in d. No callback is called, and the duplicates option
// of d is not consulted.
int32_t Dictionary_MoveNode(Dictionary *d, DictionaryNode *afterNode, Dictionary *source,
                            DictionaryNode *node) {
    DICT_CHECK(d);
    DICT_CHECK(source);
    NODE_CHECK(node);
    if (afterNode != NULL)
        NODE_CHECK(afterNode);
    // Both levels must share one node pool, which means one tree, because the node will later be
    // freed to the pool of its new level.
    if (d->NodePool != source->NodePool || afterNode == node)
        return 0;
    // A node cannot move into its own subtree.
    for (Dictionary *level = d; level != NULL; level = level->Parent)
        if (level->ParentNode == node)
            return 0;
    // The node is taken out before its new neighbours are read, so a move within one list works:
    // in A, B, C, moving A after B gives B, A, C.
    if (node->Prev != NULL)
        node->Prev->Next = node->Next;
    else
        source->Nodes.First = node->Next;
    if (node->Next != NULL)
        node->Next->Prev = node->Prev;
    else
        source->Nodes.Last = node->Prev;
    source->Nodes.Count--;
    Dictionary_LinkNode(d, afterNode, node);
    // The child's ParentNode is still right because the node keeps its address, so just the level
    // above changes. A packed child stores neither.
    if (node->Child != NULL && !node->Packed)
        node->Child->Parent = d;
    return 1;
}

// Switches a container between the container types without touching its members, which
// Dictionary_SetNodeType would drop. No key reports are made, although the keys are positions in
// one form and not in the other.
int32_t Dictionary_SetContainerType(Dictionary *d, DictionaryNode *node, int32_t type) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    if (!Node_IsContainerType(type) || !Node_IsContainerType(Node_Type(node)) ||
        node->Child == NULL)
        return 0;
    node->Type = (uint8_t)type;
    return 1;
}

// ---------------------------------------------------------------------------
// Navigation

int32_t Dictionary_GetParent(Dictionary *d, Dictionary **parent, DictionaryNode **parentNode) {
    DICT_CHECK(d);
    OUT_CHECK(parent);
    OUT_CHECK(parentNode);
    *parent = d->Parent;
    *parentNode = d->ParentNode;
    return d->Parent != NULL && d->ParentNode != NULL;
}

// 1 when d holds the items of a List node: their keys are their positions.
int32_t Dictionary_IsList(Dictionary *d) {
    DICT_CHECK(d);
    return Dictionary_IsListChild(d);
}

// Without fromNode, a negative index counts from the end: -1 is the last node and -2 the one
// before it. With fromNode the index is a distance, so 0 is that node and -1 its predecessor.
// Running off either end gives 0 and NULL.
int32_t Dictionary_GetNodeAt(Dictionary *d, int32_t index, DictionaryNode *fromNode,
                             DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    *node = NULL;
    DictionaryNode *n;
    // The distances are 64 bits wide because the smallest 32-bit index cannot be negated in 32
    // bits.
    int64_t forward = 0, back = 0;
    if (fromNode != NULL) {
        NODE_CHECK(fromNode);
        n = fromNode;
        if (index >= 0)
            forward = index;
        else
            back = -(int64_t)index;
    } else if (index >= 0) {
        n = d->Nodes.First;
        forward = index;
    } else {
        n = d->Nodes.Last;
        // The start is already the last node, so one step less is needed: -1 takes no step and -3
        // takes two.
        back = -(int64_t)index - 1;
    }
    for (; n != NULL && forward > 0; forward--) n = n->Next;
    for (; n != NULL && back > 0; back--) n = n->Prev;
    if (n == NULL)
        return 0;
    *node = n;
    return 1;
}

int32_t Dictionary_GetNodeIndex(Dictionary *d, DictionaryNode *node, int32_t *index) {
    DICT_CHECK(d);
    OUT_CHECK(index);
    *index = 0;
    NODE_CHECK(node);
    *index = Dictionary_IndexOf(d, node);
    return 1;
}

int32_t Dictionary_GetNextNode(Dictionary *d, DictionaryNode *node, DictionaryNode **next) {
    DICT_CHECK(d);
    OUT_CHECK(next);
    *next = NULL;
    NODE_CHECK(node);
    *next = node->Next;
    return *next != NULL;
}

int32_t Dictionary_GetPrevNode(Dictionary *d, DictionaryNode *node, DictionaryNode **previous) {
    DICT_CHECK(d);
    OUT_CHECK(previous);
    *previous = NULL;
    NODE_CHECK(node);
    *previous = node->Prev;
    return *previous != NULL;
}

int32_t Dictionary_GetFirstNode(Dictionary *d, DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    *node = d->Nodes.First;
    return *node != NULL;
}

int32_t Dictionary_GetLastNode(Dictionary *d, DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    *node = d->Nodes.Last;
    return *node != NULL;
}

int32_t Dictionary_GetCount(Dictionary *d, int32_t *count) {
    DICT_CHECK(d);
    OUT_CHECK(count);
    *count = (int32_t)d->Nodes.Count;
    return 1;
}

int32_t Dictionary_FindNodeByValue(Dictionary *d, const char *value, int32_t length,
                                   DictionaryNode *startNode, DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    *node = NULL;
    if (value == NULL || length < 0)
        return 0;
    if (startNode != NULL)
        NODE_CHECK(startNode);
    for (DictionaryNode *n = startNode != NULL ? startNode : d->Nodes.First; n != NULL;
         n = n->Next) {
        const char *text = NULL;
        int32_t textLength = 0;
        // Comparing this text means that a Null node matches "null" and a Boolean matches "true"
        // or "false". The result can be ignored, since a node without text leaves the length at 0.
        Dictionary_GetNodeValue(d, n, &text, &textLength);
        if (textLength != length)
            continue;
        // A length of 0 matches without comparing, because text may be NULL then. Such a search
        // finds any node without text, including containers that hold none.
        if (length == 0 || memcmp(text, value, (size_t)length) == 0) {
            *node = n;
            return 1;
        }
    }
    return 0;
}

// Steps into a sole container, as when a document wraps its content in one outer node. It goes
// down one level at most, and with several nodes or a single plain one it returns d itself.
int32_t Dictionary_Unwrap(Dictionary *d, Dictionary **root) {
    DICT_CHECK(d);
    OUT_CHECK(root);
    *root = d;
    DictionaryNode *first = d->Nodes.First;
    if (first != NULL && first->Next == NULL && first->Child != NULL)
        *root = Dictionary_NodeChild(d, first);
    return 1;
}

// ---------------------------------------------------------------------------
// Options and callbacks

int32_t Dictionary_SetCaseSensitive(Dictionary *d, int32_t flag) {
    DICT_CHECK(d);
    d->CaseSensitive = flag ? 1 : 0;
    return 1;
}

int32_t Dictionary_GetCaseSensitive(Dictionary *d, int32_t *flag) {
    DICT_CHECK(d);
    OUT_CHECK(flag);
    *flag = (int32_t)d->CaseSensitive;
    return 1;
}

int32_t Dictionary_SetAllowDuplicates(Dictionary *d, int32_t flag) {
    DICT_CHECK(d);
    // Turning this off does not remove duplicates that are already there. It is consulted when a
    // node is inserted.
    d->AllowDuplicates = flag ? 1 : 0;
    return 1;
}

int32_t Dictionary_GetAllowDuplicates(Dictionary *d, int32_t *flag) {
    DICT_CHECK(d);
    OUT_CHECK(flag);
    *flag = (int32_t)d->AllowDuplicates;
    return 1;
}

int32_t Dictionary_SetUseStringPool(Dictionary *d, int32_t flag) {
    DICT_CHECK(d);
    uint32_t value = flag ? 1 : 0;
    // Asking for the current setting succeeds anywhere, even on a child or a filled tree.
    if (value == d->UseStringPool)
        return 1;
    // Texts are freed the way they were allocated, and a root's clear drops
    // the pools at once: the choice belongs to an empty root.
    if (d->Parent != NULL || d->Nodes.Count != 0) {
        Dictionary_Print(d, "UseStringPool can only change on an empty root");
        return 0;
    }
    d->UseStringPool = value;
    return 1;
}

int32_t Dictionary_GetUseStringPool(Dictionary *d, int32_t *flag) {
    DICT_CHECK(d);
    OUT_CHECK(flag);
    *flag = (int32_t)d->UseStringPool;
    return 1;
}

// The pools belong to the whole tree, so calling this on a child affects every level. The string
// pool keeps its own chunk size.
int32_t Dictionary_SetPoolChunkCount(Dictionary *d, int32_t count) {
    DICT_CHECK(d);
    if (count < 1)
        return 0;
    Pool_SetChunkSize(d->DictionaryPool, (uint32_t)count);
    Pool_SetChunkSize(d->NodePool, (uint32_t)count);
    return 1;
}

// The callback hears removals at this level and below, and NULL turns it off. While it is set,
// packed children below are unpacked for removal so that each member can be reported, and this
// Dictionary cannot be packed itself.
int32_t Dictionary_SetRemoveCallback(Dictionary *d, void *context,
                                     DictionaryRemoveCallback function) {
    DICT_CHECK(d);
    d->RemoveContext = context;
    d->RemoveCallback = function;
    return 1;
}

int32_t Dictionary_GetRemoveCallback(Dictionary *d, void **context,
                                     DictionaryRemoveCallback *function) {
    DICT_CHECK(d);
    OUT_CHECK(context);
    OUT_CHECK(function);
    *context = d->RemoveContext;
    *function = d->RemoveCallback;
    return 1;
}

// Besides renamed and newly keyed nodes, the callback hears of List items whose position shifted,
// with NULL as the old key. An old key that is passed is freed after the callback returns, so copy
// it to keep it.
int32_t Dictionary_SetKeyCallback(Dictionary *d, void *context, DictionaryKeyCallback function) {
    DICT_CHECK(d);
    d->KeyContext = context;
    d->KeyCallback = function;
    return 1;
}

int32_t Dictionary_GetKeyCallback(Dictionary *d, void **context, DictionaryKeyCallback *function) {
    DICT_CHECK(d);
    OUT_CHECK(context);
    OUT_CHECK(function);
    *context = d->KeyContext;
    *function = d->KeyCallback;
    return 1;
}

// Called when text is stored in an Int64, Float64 or String node at this level or below. The old
// text may be NULL and is freed after the call returns.
int32_t Dictionary_SetValueCallback(Dictionary *d, void *context,
                                    DictionaryValueCallback function) {
    DICT_CHECK(d);
    d->ValueContext = context;
    d->ValueCallback = function;
    return 1;
}

// Looks at this level's own callbacks and not at its ancestors', unlike Dictionary_HearsRemovals.
// It makes no check of d, so the caller must pass a valid Dictionary.
int Dictionary_IsWatched(const Dictionary *d) {
    return d->RemoveCallback != NULL || d->KeyCallback != NULL || d->ValueCallback != NULL;
}

int32_t Dictionary_GetValueCallback(Dictionary *d, void **context,
                                    DictionaryValueCallback *function) {
    DICT_CHECK(d);
    OUT_CHECK(context);
    OUT_CHECK(function);
    *context = d->ValueContext;
    *function = d->ValueCallback;
    return 1;
}
