// Reading a configuration with a long [Link] list, as the program does at start-up and --check does: the
// file parsed, every name checked, every key read. The time per line must not grow with the list. 30,000
// lines are about 930 kB, within the 1 MiB a configuration file may hold.
#include "core/channels.h"
#include "core/settings.h"
#include "core/start_up.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

using namespace wanlog;

namespace {

QByteArray configuration(int links) {
    QByteArray ini = "[Prog]\nIntervall=60\n[Link]\n";
    for (int i = 0; i < links; ++i)
        ini += "URL" + QByteArray::number(i) + "=http://192.0.2." + QByteArray::number(i % 250) + "/ip\n";
    ini += "[Run]\nCmd=/bin/true\nParam=$IP$\n[MQTT]\nHost=127.0.0.1\nTopic=wan\n";
    return ini;
}

void BM_ReadLinkList(benchmark::State &state) {
    QTemporaryDir dir;
    const QString path = dir.filePath("wanlog.ini");
    {
        QFile file(path);
        if (!dir.isValid() || !file.open(QIODevice::WriteOnly) ||
            file.write(configuration(int(state.range(0)))) < 0) {
            state.SkipWithError("cannot write the configuration");
            return;
        }
    }
    const ChannelList channels = makeChannels();
    for (auto _ : state) {
        MonitorSettings settings;
        QStringList warnings;
        startUp(
            path, {}, settings, channels, [](const QString &) {}, &warnings);
        benchmark::DoNotOptimize(settings.EndpointList.size());
        if (settings.EndpointList.size() < state.range(0))
            state.SkipWithError("the list was not read whole");
    }
    state.SetComplexityN(state.range(0));
    state.counters["seconds_per_line"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_ReadLinkList)->Arg(10000)->Arg(20000)->Arg(30000)->Unit(benchmark::kMillisecond)->Complexity();

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
