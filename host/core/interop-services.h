// interop-services.h - the event queue, notification center and configuration
// as the interop manager and the built-in classes use them.
#pragma once

#include "core/config.h"
#include "core/eventqueue.h"
#include "core/notification.h"
