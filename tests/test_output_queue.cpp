// Standard output of the headless run through a reader that stops reading and starts again.
#include "cli/descriptor_write.h"
#include "cli/output_queue.h"

#include <QList>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace wanlog;

namespace {

struct Pipe {
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC) == 0)
            // The smallest pipe the kernel gives, so a few lines fill it.
            ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    bool ok() const { return fds[0] >= 0; }
    int reader() const { return fds[0]; }
    int writer() const { return fds[1]; }

    // Everything that arrives until nothing more comes for `quietMs`.
    QByteArray readAvailable(int quietMs = 300) const {
        QByteArray got;
        pollfd fd{fds[0], POLLIN, 0};
        char buffer[4096];
        while (::poll(&fd, 1, quietMs) > 0) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, n);
        }
        return got;
    }

    int fds[2] = {-1, -1};
};

// The posts run on another thread, so a post that blocks fails the test instead of hanging it.
bool postsReturn(OutputQueue &queue, const QList<QByteArray> &lines) {
    auto posting = std::async(std::launch::async, [&] {
        for (const QByteArray &line : lines)
            queue.post(line);
    });
    const bool returned = posting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned)
        ADD_FAILURE() << "post() blocked while the reader was not reading";
    return returned;
}

TEST(OutputQueue, ReaderThatStopsNeitherBlocksNorReordersAndDropsAreCounted) {
    Pipe out;
    Pipe report;
    ASSERT_TRUE(out.ok() && report.ok());
    const QByteArray block(1000, 'x');
    QList<QByteArray> lines;
    for (int i = 0; i < 20; ++i)
        lines.append(QByteArray::number(i) + ' ' + block + '\n');
    {
        OutputQueue queue(out.writer(), report.writer(), 8 * 1024);
        // 20 kB against a 4 kB pipe and an 8 kB queue: the writer blocks, the queue fills, the rest drops.
        if (!postsReturn(queue, lines))
            return;
        EXPECT_EQ(report.readAvailable(100), QByteArray()) << "nothing is reported while writing is blocked";
        // Reading again lets the queued lines out, in order, and then the count of the dropped ones.
        const QByteArray first = out.readAvailable();
        EXPECT_TRUE(first.startsWith("0 ")) << first.left(20).toStdString();
        const int kept = int(first.count('\n'));
        EXPECT_GT(kept, 4);
        EXPECT_LT(kept, 20) << "a 4 kB pipe and an 8 kB queue cannot hold 20 kB";
        // Whole lines only, each as posted and in the order posted; the writer may free a place in the queue
        // while the posts go on, so the dropped ones need not all come last.
        int previous = -1;
        for (const QByteArray &line : first.split('\n').mid(0, kept)) {
            const int index = line.left(line.indexOf(' ')).toInt();
            EXPECT_GT(index, previous);
            EXPECT_EQ(line + '\n', lines.value(index));
            previous = index;
        }
        EXPECT_TRUE(first.endsWith('\n'));
        EXPECT_EQ(report.readAvailable(),
                  QByteArray("wanlog: ") + QByteArray::number(20 - kept) +
                      " lines of standard output were dropped while it was blocked\n");

        ASSERT_TRUE(postsReturn(queue, {"after\n"}));
        EXPECT_TRUE(queue.drain(std::chrono::seconds(5)));
        EXPECT_EQ(out.readAvailable(), "after\n");
        EXPECT_EQ(report.readAvailable(100), QByteArray()) << "a drop is reported once";
    }
}

TEST(OutputQueue, LineLargerThanTheQueueStillGoesOutAlone) {
    Pipe out;
    Pipe report;
    ASSERT_TRUE(out.ok() && report.ok());
    OutputQueue queue(out.writer(), report.writer(), 100);
    const QByteArray big = QByteArray(3000, 'y') + '\n';
    ASSERT_TRUE(postsReturn(queue, {big}));
    EXPECT_EQ(out.readAvailable(), big);
    EXPECT_TRUE(queue.drain(std::chrono::seconds(5)));
    EXPECT_EQ(report.readAvailable(100), QByteArray());
}

TEST(OutputQueue, EndsThoughTheReaderNeverReadsAgain) {
    Pipe out;
    Pipe report;
    ASSERT_TRUE(out.ok() && report.ok());
    auto ending = std::async(std::launch::async, [&] {
        OutputQueue queue(out.writer(), report.writer());
        for (int i = 0; i < 10; ++i)
            queue.post(QByteArray(4096, 'z'));
        EXPECT_FALSE(queue.drain(std::chrono::milliseconds(200)));
    });
    EXPECT_EQ(ending.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a writer stuck in a full pipe holds up the end";
    // The writer left behind finishes once the reader takes the rest, before the pipe goes away.
    qsizetype total = 0;
    for (QByteArray got = out.readAvailable(500); !got.isEmpty(); got = out.readAvailable(500))
        total += got.size();
    EXPECT_EQ(total, 10 * 4096);
}

} // namespace

// What the stop writes on its way out: at once or not at all, whatever the descriptor is.
TEST(WriteWithoutBlocking, FullPipeNoReaderFullSocketAndFile) {
    std::signal(SIGPIPE, SIG_IGN); // as the programs do from their first line
    const QByteArray line = "wanlog: a line on the way out\n";
    const auto returnsAtOnce = [&](int fd) {
        auto writing = std::async(std::launch::async, [&] { return writeWithoutBlocking(fd, line); });
        if (writing.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "blocked";
            std::_Exit(1); // the thread cannot be taken back
        }
        return writing.get();
    };
    const auto fill = [](int fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const QByteArray chunk(512, 'x');
        while (::write(fd, chunk.constData(), size_t(chunk.size())) > 0) {
        }
        ::fcntl(fd, F_SETFL, flags);
    };

    {
        SCOPED_TRACE("a pipe with room");
        Pipe pipe;
        ASSERT_TRUE(pipe.ok());
        EXPECT_TRUE(returnsAtOnce(pipe.writer()));
        EXPECT_EQ(pipe.readAvailable(), line);
        EXPECT_FALSE(::fcntl(pipe.writer(), F_GETFL) & O_NONBLOCK) << "the shared descriptor was changed";
    }
    {
        SCOPED_TRACE("a full pipe that nobody reads");
        Pipe pipe;
        fill(pipe.writer());
        EXPECT_FALSE(returnsAtOnce(pipe.writer()));
    }
    {
        SCOPED_TRACE("a pipe whose reader has gone");
        Pipe pipe;
        ::close(pipe.fds[0]);
        pipe.fds[0] = -1;
        EXPECT_FALSE(returnsAtOnce(pipe.writer()));
    }
    {
        SCOPED_TRACE("a full socket");
        int pair[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        fill(pair[0]);
        EXPECT_FALSE(returnsAtOnce(pair[0]));
        ::close(pair[0]);
        ::close(pair[1]);
    }
    {
        SCOPED_TRACE("a file");
        char name[] = "/tmp/wanlog-write-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::unlink(name);
        EXPECT_TRUE(returnsAtOnce(fd));
        EXPECT_EQ(::lseek(fd, 0, SEEK_END), line.size());
        ::close(fd);
    }
}
