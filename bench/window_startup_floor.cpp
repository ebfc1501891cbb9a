// The least a window program of this kind does before its first daily line: Qt Widgets' application
// object, a label window shown, and once it is up one libcurl GET of the endpoint, its answer recorded as
// durably as the daily line is: written to a file beside the answer's, synced, renamed over it, and the
// folder synced. It then waits to be stopped, as the window program does. The window start-up benchmark
// measures the window program against it.
//   bench_window_startup_floor URL FILE
#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {
size_t collect(char *data, size_t size, size_t count, void *body) {
    static_cast<std::string *>(body)->append(data, size * count);
    return size * count;
}

bool writeAll(int fd, const std::string &bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += size_t(wrote);
    }
    return true;
}

// Written beside, synced, renamed into place, and the folder synced: as the daily file is.
bool recordDurably(const QString &fileName, const std::string &bytes) {
    const QFileInfo info(fileName);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    const QByteArray name = QFile::encodeName(info.fileName());
    const QByteArray temporary = '.' + name + ".new";
    const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return false;
    const int fd = ::openat(folderFd, temporary.constData(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(folderFd, temporary.constData(), folderFd, name.constData()) == 0;
    ok = ok && ::fsync(folderFd) == 0;
    ::close(folderFd);
    return ok;
}

bool fetchInto(const char *url, const QString &fileName) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) {
        std::fprintf(stderr, "bench_window_startup_floor: %s\n", curl_easy_strerror(result));
        return false;
    }
    if (!recordDurably(fileName, body)) {
        std::fprintf(stderr, "bench_window_startup_floor: cannot record the answer\n");
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_window_startup_floor URL FILE\n");
        return 2;
    }
    QLabel label(QStringLiteral("Wanlog"));
    label.resize(400, 300);
    label.show();
    // Queued like the window program's first poll, so the window is up before the request.
    QTimer::singleShot(0, &app, [&] {
        if (!fetchInto(argv[1], QString::fromLocal8Bit(argv[2])))
            app.exit(1);
    });
    return app.exec();
}
