#include "cli/descriptor_write.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wanlog {

bool writeAll(int fd, const QByteArray &bytes) {
    const char *data = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= std::size_t(written);
    }
    return true;
}

bool writeWithoutBlocking(int fd, const QByteArray &bytes) {
    struct stat info = {};
    if (::fstat(fd, &info) != 0)
        return false;
    const auto size = std::size_t(bytes.size());
    if (S_ISSOCK(info.st_mode)) // the journal's stream, among others
        return ::send(fd, bytes.constData(), size, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(size);
    if (S_ISFIFO(info.st_mode)) {
        // O_NONBLOCK on the descriptor itself would change it for everyone who shares it, a launched
        // program among them; a second opening of the same pipe has flags of its own. A line shorter than
        // PIPE_BUF then goes in whole or not at all.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own < 0)
            return false; // no reader at all, or no /proc: dropped
        const bool written = ::write(own, bytes.constData(), size) == ssize_t(size);
        ::close(own);
        return written;
    }
    // A file never waits for a reader; a terminal may (flow control), so it is asked first.
    pollfd ready{fd, POLLOUT, 0};
    if (!S_ISREG(info.st_mode) && (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)))
        return false;
    return ::write(fd, bytes.constData(), size) == ssize_t(size);
}

} // namespace wanlog
