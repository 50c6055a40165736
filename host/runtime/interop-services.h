// interop-services.h - the event queue, notification center and configuration
// as the interop manager and the built-in classes use them.
#pragma once

#include "runtime/config.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
