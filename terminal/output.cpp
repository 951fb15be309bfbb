// The standard streams of a run: descriptors 0 to 2 kept open, and stdout
// watched for the first failed write.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "terminal/terminal.h"

namespace terminal {

namespace {

// The first failed write to stdout: its errno, 0 while there is none.
std::atomic<int> StandardOutputErrno{0};

bool WaitUntilWritable(int fd) { return WaitUnlessBreak(fd, POLLOUT, -1) > 0; }

ssize_t WriteStandardOutput(void*, const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t put = write(STDOUT_FILENO, bytes + done, size - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR && !BreakRequested()) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable(STDOUT_FILENO)) continue;
        // A break while the output is stuck drops the text, which is no
        // failure of the output.
        if (!(put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) {
            int none = 0;
            StandardOutputErrno.compare_exchange_strong(none, put < 0 ? errno : EIO);
        }
        return -1;
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

void WatchStandardOutput() {
    cookie_io_functions_t functions{};
    functions.write = WriteStandardOutput;
    FILE* watched = fopencookie(nullptr, "w", functions);
    if (watched == nullptr) return;  // stdout as it is: writes go on, unwatched
    std::fflush(stdout);
    (void)setvbuf(watched, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = watched;
}

std::string StandardOutputError() {
    (void)std::fflush(stdout);
    const int number = StandardOutputErrno.load();
    if (number == 0 || number == EPIPE) return {};
    return std::string("cannot write standard output: ") + std::strerror(number);
}

bool OpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is the one just found closed.
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0) close(opened);
            return false;
        }
    }
    return true;
}

}  // namespace terminal
