// The version-section reader on any file: section tables, offsets and the
// JSON text all come from the file and must never be trusted.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "linux/platform-linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fd = memfd_create("versionsection", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size > 0 && write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    static const char *const keys[] = {"FileVersion", "Company", "Copyright", "Other"};
    for (const char *key : keys) {
        char out[64];
        PlatformOS_GetVersionString(path, key, out, sizeof(out));
    }
    char tiny[2];
    PlatformOS_GetVersionString(path, "ProductName", tiny, sizeof(tiny));
    close(fd);
    return 0;
}
