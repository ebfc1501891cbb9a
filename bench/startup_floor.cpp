// The least a program of this kind does: Qt Core's application object and one libcurl GET of the
// endpoint, its answer printed. The start-up benchmark measures the daemon against it.
//   bench_startup_floor URL
#include <QCoreApplication>

#include <curl/curl.h>

#include <cstdio>
#include <string>

namespace {
size_t collect(char *data, size_t size, size_t count, void *body) {
    static_cast<std::string *>(body)->append(data, size * count);
    return size * count;
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_startup_floor URL\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    if (result != CURLE_OK) {
        std::fprintf(stderr, "bench_startup_floor: %s\n", curl_easy_strerror(result));
        return 1;
    }
    std::fwrite(body.data(), 1, body.size(), stdout);
    return 0;
}
