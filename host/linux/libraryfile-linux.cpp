// libraryfile-linux.cpp - see platform/libraryfile.h. Mappings are read from
// /proc/self/maps: "start-end perms offset major:minor inode path".
#include "platform/libraryfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Opens a regular file, remembers its device and inode, and later tells whether a loaded module or
// some mapping of this process comes from that same file. Open fills LoadPath with a /proc/self/fd
// path, which leads to the opened file even if its original name is replaced, but holds just while
// the descriptor stays open. The mapping checks compare device and inode, not path names.
int LibraryFile_Open(LibraryFile *file, const char *path) {
    if (file == NULL)
        return 0;
    memset(file, 0, sizeof(*file));
    // 0 is a valid descriptor, so the zeroed struct needs -1 here for Close to leave it alone
    // after a failed open.
    file->Descriptor = -1;
    if (path == NULL || path[0] == 0)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return 0;
    struct stat info;
    // Asking the descriptor rather than the path ties the identity to the file actually opened.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return 0;
    }
    file->Descriptor = fd;
    file->Device = (uint64_t)info.st_dev;
    file->Inode = (uint64_t)info.st_ino;
    snprintf(file->LoadPath, sizeof(file->LoadPath), "/proc/self/fd/%d", fd);
    return 1;
}

int LibraryFile_Close(LibraryFile *file) {
    if (file == NULL)
        return 1;
    if (file->Descriptor >= 0)
        close(file->Descriptor);
    file->Descriptor = -1;
    file->LoadPath[0] = 0;
    return 1;
}

// The device and inode of the mapping holding address, or of any mapping
// when address is 0 (then 1 means one matched device and inode).
static int LibraryFile_ScanMaps(uintptr_t address, uint64_t device, uint64_t inode) {
    FILE *maps = fopen("/proc/self/maps", "re");
    if (maps == NULL)
        return 0;
    char line[4096 + 128];
    int found = 0;
    while (!found && fgets(line, sizeof(line), maps) != NULL) {
        unsigned long start = 0, end = 0, offset = 0, node = 0;
        unsigned int major = 0, minor = 0;
        char perms[8];
        // The path is not read, so anonymous mappings parse as well, with inode 0.
        if (sscanf(line, "%lx-%lx %7s %lx %x:%x %lu", &start, &end, perms, &offset, &major, &minor,
                   &node) != 7)
            continue;
        if (address != 0 && (address < start || address >= end))
            continue;
        int same = node == inode && makedev(major, minor) == (dev_t)device;
        // Mappings do not overlap, so the one holding address settles the answer and the scan can
        // stop.
        if (address != 0)
            return fclose(maps), same;
        found = same;
    }
    fclose(maps);
    return found;
}

int LibraryFile_IsModuleOf(LibraryFile *file, PlatformModule module) {
    if (file == NULL || file->Descriptor < 0 || module == NULL)
        return 0;
    // The module value is used as an address and must lie inside one of the module's mappings.
    return LibraryFile_ScanMaps((uintptr_t)module, file->Device, file->Inode);
}

int LibraryFile_IsMapped(uint64_t device, uint64_t inode) {
    return LibraryFile_ScanMaps(0, device, inode);
}
