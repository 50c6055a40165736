// macrofacts.h - the facts of the platform, security and network layers
// that the core's built-in macro names read, as the host installs them.
#pragma once

#include "core/macro.h"

extern const StringMacroFacts HostMacroFacts;
