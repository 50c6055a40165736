// widget.h - a small class built the way every class of the program is, for
// the class-system tests.
#pragma once

#include "core/core.h"

#define WIDGET_MAGIC 0x5a17c0deu
#define GADGET_MAGIC 0x6ad6e7u

struct Widget {
    ClassHeader Class;
    int32_t Value;
};

static int Widget_Destroy(Widget **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, WIDGET_MAGIC);
    return Class_End(handle, sizeof(Widget), memoryFlags, __FILE__, __LINE__);
}

static inline int Widget_Create(Widget **out) {
    CLASS_CHECK_OUT(out);
    *out = nullptr;
    Widget *widget = (Widget *)MEMORY_ALLOC(sizeof(Widget), MEMORY_HEAP);
    Class_Begin(widget, WIDGET_MAGIC, (ClassDeleteFunctionEx)Widget_Destroy);
    *out = widget;
    return 1;
}

static inline int Widget_GetValue(Widget *widget, int32_t *value) {
    CLASS_CHECK(widget, WIDGET_MAGIC);
    CLASS_CHECK_OUT(value);
    *value = widget->Value;
    return 1;
}
