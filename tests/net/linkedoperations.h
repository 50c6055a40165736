// linkedoperations.h - the table the generated file fills: every operation
// of the lower layers that networking and the layers above it call, by
// name and address.
#pragma once

typedef void (*LinkedFunction)(void);

struct LinkedOperation {
    const char *Name;
    LinkedFunction Address;
};

extern const LinkedOperation kLinkedOperations[];
extern const int kLinkedOperationCount;
