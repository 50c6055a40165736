// docreaders.h - the JSON and property-list readers handed to the platform
// layer's executable readers (platform/docreaders.h).
#pragma once

#include "platform/docreaders.h"

extern const PlatformDocumentReaders DocsDocumentReaders;
