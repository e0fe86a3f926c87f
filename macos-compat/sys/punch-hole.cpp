// macOS's F_PUNCHHOLE and F_PREALLOCATE over this host's fallocate.
#include <fcntl.h>
#include <sys/fcntl.h>

#include <cerrno>
#include <sys/stat.h>

int fcntl(int fd, int cmd, fpunchhole_t* args) {
    // The cast to void* picks the host's variadic fcntl; with the typed pointer this overload
    // would call itself.
    if (cmd != F_PUNCHHOLE) return ::fcntl(fd, cmd, static_cast<void*>(args));
    if (args == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (args->fp_flags != 0 || args->reserved != 0 || args->fp_offset < 0 || args->fp_length < 0) {
        errno = EINVAL;
        return -1;
    }
    // fallocate refuses a zero length with EINVAL, so an empty range is answered here.
    if (args->fp_length == 0) return 0;
    return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, args->fp_offset, args->fp_length);
}

int fcntl(int fd, int cmd, fstore_t* args) {
    if (cmd != F_PREALLOCATE) return ::fcntl(fd, cmd, static_cast<void*>(args));
    if (args == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if ((args->fst_flags & ~(F_ALLOCATECONTIG | F_ALLOCATEALL)) != 0 || args->fst_posmode != F_PEOFPOSMODE ||
        args->fst_offset != 0 || args->fst_length < 0) {
        errno = EINVAL;
        return -1;
    }
    // Cleared first, so a failing fstat or fallocate leaves 0 bytes reported.
    args->fst_bytesalloc = 0;
    if (args->fst_length == 0) return 0;
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    // Starts at the data's end: for a 3-byte file and a length of 8192, bytes 3 to 8194 are
    // reserved.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, args->fst_length) != 0) return -1;
    args->fst_bytesalloc = args->fst_length;
    return 0;
}
