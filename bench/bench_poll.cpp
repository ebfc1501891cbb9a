// What one poll costs on top of the HTTP request it makes: the poll against a loopback endpoint, and a bare
// libcurl GET of the same URL, run side by side.
#include "app/monitor.h"
#include "tests/support/http_server.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <map>

using namespace wanlog;

namespace {

test::ScriptedHttpServer *server = nullptr;

size_t discard(char *, size_t size, size_t count, void *) {
    return size * count;
}

void BM_BareCurlGet(benchmark::State &state) {
    const QByteArray url = server->url("/ip").toUtf8();
    for (auto _ : state) {
        CURL *curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (curl_easy_perform(curl) != CURLE_OK)
            state.SkipWithError("request failed");
        curl_easy_cleanup(curl);
    }
}

// The program's own client alone, to tell its cost apart from the poll's.
void BM_HttpClientGet(benchmark::State &state) {
    HttpRequest request;
    request.url = server->url("/ip");
    const HttpClient client;
    for (auto _ : state) {
        if (!client.perform(request).ok)
            state.SkipWithError("request failed");
    }
}

void BM_TimeCaptions(benchmark::State &state) {
    const TimeFormats formats(QLocale::system());
    const QDateTime now = QDateTime::currentDateTime();
    for (auto _ : state) {
        benchmark::DoNotOptimize(lastTimeCaption(now, formats));
        benchmark::DoNotOptimize(nextTimeCaption(now, formats));
    }
}

void BM_Poll(benchmark::State &state) {
    QTemporaryDir dir;
    QFile ini(dir.filePath("bench.ini"));
    if (!ini.open(QIODevice::WriteOnly)) {
        state.SkipWithError("cannot write the configuration");
        return;
    }
    ini.write("[Link]\nA=" + server->url("/ip").toUtf8() + "\n");
    ini.close();
    MonitorOptions options;
    options.dailyLogFolder = dir.path();
    Monitor monitor(ini.fileName(), options);
    monitor.FormShow();
    if (monitor.lastAnswer() != "192.0.2.55")
        state.SkipWithError("the endpoint did not answer");
    for (auto _ : state)
        monitor.Timer1Timer();
}

// Repeated and compared by median: one loopback round trip is short enough for scheduling noise to matter.
BENCHMARK(BM_BareCurlGet)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->Repetitions(7)
    ->ReportAggregatesOnly();
BENCHMARK(BM_HttpClientGet)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->Repetitions(7)
    ->ReportAggregatesOnly();
BENCHMARK(BM_TimeCaptions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Poll)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(7)->ReportAggregatesOnly();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.aggregate_name == "median")
                perIteration[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    test::ScriptedHttpServer loopback;
    loopback.setRoute("/ip", test::ScriptedHttpServer::Reply::text("192.0.2.55\n"));
    server = &loopback;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double bare = reporter.perIteration["BM_BareCurlGet"];
    const double poll = reporter.perIteration["BM_Poll"];
    if (bare > 0 && poll > 0)
        std::printf("\nmedian per poll: %.1f us, bare request: %.1f us, poll/bare: %.3f (overhead %.1f %%)\n",
                    poll, bare, poll / bare, (poll / bare - 1.0) * 100.0);
    benchmark::Shutdown();
    return 0;
}
