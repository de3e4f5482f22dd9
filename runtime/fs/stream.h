#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "runtime/common/object.h"

// A byte stream: files, socket streams, HTTP messages and bodies all implement it, and code above
// the runtime reads and writes them only through it.
//
// Every operation follows the POSIX call of the same name: a short transfer is not a failure
// (0 means end of data), and a failure returns -1 with errno set. The interface itself logs
// nothing. Which calls may block the coroutine, and whether an object may be shared between
// vCPUs, is stated by each implementation.
//
// Member functions named like system calls hide them inside implementations: call the C library
// as ::read, ::close.
class IStream : public Object {
public:
    // Releases the underlying resource; the object stays until it is deleted.
    virtual int close() = 0;
    // Shuts one or both directions down (socket streams pass `how` to the kernel). The default
    // does nothing and returns 0.
    virtual int shutdown(int how);

    virtual ssize_t read(void* buf, size_t count) = 0;
    virtual ssize_t readv(const struct iovec* iov, int iovcnt) = 0;
    // As readv, but the callee may change the iovec array. Default: readv.
    virtual ssize_t readv_modifiable(struct iovec* iov, int iovcnt);
    virtual ssize_t write(const void* buf, size_t count) = 0;
    virtual ssize_t writev(const struct iovec* iov, int iovcnt) = 0;
    // As writev, but the callee may change the iovec array. Default: writev.
    virtual ssize_t writev_modifiable(struct iovec* iov, int iovcnt);

    // The I/O timeout in microseconds, all ones for none. The default sets ENOSYS and returns
    // all ones.
    virtual uint64_t timeout();
    // Sets the I/O timeout. The default sets ENOSYS and changes nothing.
    virtual void timeout(uint64_t us);
};
