// What one poll costs on top of the HTTP request it makes: a bare libcurl GET, the program's own HTTP client
// and a whole poll, all against the same loopback endpoint. The three alternate inside one loop, so drift in
// the machine's load hits them alike and their ratio stays meaningful on a busy two-core box.
#include "core/monitor.h"
#include "tests/support/http_server.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

using namespace wanlog;

namespace {

test::ScriptedHttpServer *server = nullptr;
double lastRatio = 0;

size_t discard(char *, size_t size, size_t count, void *) {
    return size * count;
}

bool bareGet(const QByteArray &url) {
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_cleanup(curl);
    return ok;
}

void BM_PollVersusBareRequest(benchmark::State &state) {
    QTemporaryDir dir;
    QFile ini(dir.filePath("bench.ini"));
    if (!ini.open(QIODevice::WriteOnly)) {
        state.SkipWithError("cannot write the configuration");
        return;
    }
    const QString url = server->url("/ip");
    ini.write("[Link]\nA=" + url.toUtf8() + "\n");
    ini.close();
    MonitorOptions options;
    options.dailyLogFolder = dir.path();
    Monitor monitor(ini.fileName(), options);
    monitor.FormShow();
    if (monitor.lastAnswer() != "192.0.2.55") {
        state.SkipWithError("the endpoint did not answer");
        return;
    }
    HttpRequest request;
    request.url = url;
    const HttpClient client;
    const QByteArray bareUrl = url.toUtf8();

    using Clock = std::chrono::steady_clock;
    Clock::duration bare{}, own{}, poll{};
    const auto timed = [](auto &&work, Clock::duration &total) {
        const auto start = Clock::now();
        work();
        total += Clock::now() - start;
    };
    const auto runBare = [&] {
        if (!bareGet(bareUrl))
            state.SkipWithError("bare request failed");
    };
    const auto runClient = [&] {
        if (!client.perform(request).ok)
            state.SkipWithError("client request failed");
    };
    const auto runPoll = [&] { monitor.Timer1Timer(); };
    // The loopback peer serves one connection at a time, so whichever request comes right after another
    // may wait for it to finish the last one: the order turns every round so that no kind always pays.
    int round = 0;
    for (auto _ : state) {
        switch (round++ % 3) {
        case 0:
            timed(runBare, bare), timed(runClient, own), timed(runPoll, poll);
            break;
        case 1:
            timed(runClient, own), timed(runPoll, poll), timed(runBare, bare);
            break;
        default:
            timed(runPoll, poll), timed(runBare, bare), timed(runClient, own);
            break;
        }
    }
    const auto us = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / double(state.iterations());
    };
    state.counters["bare_us"] = us(bare);
    state.counters["client_us"] = us(own);
    state.counters["poll_us"] = us(poll);
    lastRatio = us(poll) / us(bare);
    state.counters["poll/bare"] = lastRatio;
}

BENCHMARK(BM_PollVersusBareRequest)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    test::ScriptedHttpServer loopback;
    loopback.setRoute("/ip", test::ScriptedHttpServer::Reply::text("192.0.2.55\n"));
    server = &loopback;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (lastRatio > 0)
        std::printf("\npoll / bare request: %.3f (overhead %.1f %%)\n", lastRatio, (lastRatio - 1.0) * 100.0);
    benchmark::Shutdown();
    return 0;
}
