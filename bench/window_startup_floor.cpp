// The least a window program of this kind does before its first daily line: Qt Widgets' application
// object, a label window shown, and once it is up one libcurl GET of the endpoint, its answer written to a
// file. It then waits to be stopped, as the window program does. The window start-up benchmark measures
// the window program against it.
//   bench_window_startup_floor URL FILE
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTimer>

#include <curl/curl.h>

#include <cstdio>
#include <string>

namespace {
size_t collect(char *data, size_t size, size_t count, void *body) {
    static_cast<std::string *>(body)->append(data, size * count);
    return size * count;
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
    QFile file(fileName);
    return file.open(QIODevice::WriteOnly) &&
           file.write(body.data(), qint64(body.size())) == qint64(body.size());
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
