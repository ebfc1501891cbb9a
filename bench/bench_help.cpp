// What a help request costs. The first one creates the window, opens the archive, reads the alias and map
// files and lays out the start page with its pictures; a later one finds the window hidden and shows the
// start page again. Both end with the window painted, as the user sees it.
#include "gui/gui_application.h"
#include "gui/help_window.h"
#include "gui/main_window.h"
#include "helpdata/help_resources.h"
#include "ui_help_window.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstdio>

using namespace wanlog;

namespace {

void paint() {
    QApplication::processEvents();
    benchmark::DoNotOptimize(frmHilfe->grab());
}

// The run's very first request, measured once: later windows find the page view's fonts set up.
double coldMs = 0;

void BM_FirstShowHelp(benchmark::State &state) {
    for (auto _ : state) {
        ShowHelp(100, nullptr);
        paint();
        state.PauseTiming();
        destroyHelp();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}

void BM_LaterShowHelp(benchmark::State &state) {
    ShowHelp(100, nullptr);
    paint();
    for (auto _ : state) {
        state.PauseTiming();
        frmHilfe->close();
        frmHilfe->navigator().htmlHotSpotClick(QStringLiteral("INIFile.htm"));
        QApplication::processEvents();
        state.ResumeTiming();
        ShowHelp(100, nullptr);
        paint();
    }
    destroyHelp();
}

BENCHMARK(BM_FirstShowHelp)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LaterShowHelp)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The offscreen platform says for every show that it cannot raise a window; that is no news here.
void quietOffscreen(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (!message.startsWith(QStringLiteral("This plugin does not support")))
        qt_message_output(type, context, message);
}

} // namespace

int main(int argc, char **argv) {
    qInstallMessageHandler(quietOffscreen);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    GuiApplication app(argc, argv);
    registerHelpResources();
    // In the program the main window has been drawn before anyone asks for help, so fonts and style are
    // set up by then; drawn here without being shown, it runs no poll.
    QTemporaryDir dir;
    MonitorOptions options;
    options.dailyLogFolder = dir.path();
    TfrmMain mainWindow(dir.filePath("none.ini"), options);
    benchmark::DoNotOptimize(mainWindow.grab());
    QElapsedTimer cold;
    cold.start();
    ShowHelp(100, &mainWindow);
    paint();
    coldMs = double(cold.nsecsElapsed()) / 1e6;
    destroyHelp();
    std::printf("first help request of the run, main window drawn: %.1f ms\n", coldMs);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
