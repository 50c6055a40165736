// random.cpp - Platform_GetRandomBytes over getrandom(2): loops over short
// reads (a request above 256 bytes may return fewer) and EINTR.
#include "linux/random.h"

#include <errno.h>
#include <sys/random.h>

int Platform_GetRandomBytes(void *buffer, int32_t length) {
    if (length < 0 || (buffer == nullptr && length > 0))
        return 0;
    uint8_t *p = (uint8_t *)buffer;
    int32_t done = 0;
    while (done < length) {
        ssize_t got = getrandom(p + done, (size_t)(length - done), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        done += (int32_t)got;
    }
    return 1;
}
