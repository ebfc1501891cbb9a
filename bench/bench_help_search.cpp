// What one search of the help window costs: every page of the archive is extracted, loaded into the hidden
// search view and searched, and the result list is filled. Measured over the supplied manual and over
// generated archives of 100 and 1,000 pages of about the manual's page size, to see how the time grows.
#include "gui/gui_application.h"
#include "gui/help_window.h"
#include "help/help_archive.h"
#include "helpdata/help_resources.h"
#include "tests/support/zip_builder.h"
#include "ui_help_window.h"

#include <benchmark/benchmark.h>

#include <QtGlobal>

using namespace wanlog;

namespace {

// About 8 KB of text in paragraphs and a table, like the manual's pages; every tenth page names the zebra.
QByteArray generatedPage(int number) {
    QByteArray html = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n<html><head>"
                      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
                      "<title>Seite " +
                      QByteArray::number(number) +
                      "</title><link rel=\"stylesheet\" type=\"text/css\" href=\"main.css\"></head>\n"
                      "<body><p><img src=\"logo.png\" alt=\"Logo\"></p><h1>Seite " +
                      QByteArray::number(number) + "</h1>\n";
    for (int i = 0; i < 40; ++i) {
        html += "<p>Absatz " + QByteArray::number(i) +
                ": Die Einstellungen stehen in der Datei neben dem Programm; jede &Auml;nderung gilt ab dem "
                "n&auml;chsten Start.";
        if (number % 10 == 0 && i == 30)
            html += " Hier steht das Zebra.";
        html += "</p>\n";
    }
    html += "<table><tr><th>Schl&uuml;ssel</th><th>Vorgabe</th></tr>";
    for (int i = 0; i < 20; ++i)
        html +=
            "<tr><td>Key" + QByteArray::number(i) + "</td><td>" + QByteArray::number(i * 7) + "</td></tr>";
    return html + "</table><p><a href=\"Index.htm\">Inhalt</a></p></body></html>\n";
}

QByteArray generatedArchive(int pages) {
    const QByteArray manual = helpArchiveBytes();
    const HelpArchive supplied(manual);
    QList<test::ZipEntry> entries{{"Alias.h", "IDH_Index=Index.htm"},
                                  {"Index.h", "#define IDH_Index 100", false},
                                  {"logo.png", supplied.extract("logo.png"), false},
                                  {"main.css", supplied.extract("main.css")}};
    entries.append({"Index.htm", generatedPage(0)});
    for (int i = 1; i < pages; ++i)
        entries.append({QStringLiteral("Seite%1.htm").arg(i, 4, 10, QLatin1Char('0')), generatedPage(i)});
    return test::makeZip(entries);
}

void runSearches(benchmark::State &state, const QByteArray &archive, const QString &term) {
    TfrmHilfe window(archive);
    window.LoadContents(100);
    window.show();
    QApplication::processEvents();
    int pages = 0;
    for (int i = 0; i < window.navigator().archive().count(); ++i) {
        if (window.navigator().archive().name(i).endsWith(QStringLiteral(".htm")))
            ++pages;
    }
    for (auto _ : state) {
        // Never opening a result, every press is a new search.
        window.search().spSucheClick(term);
        benchmark::DoNotOptimize(window.form().lstSuche->count());
    }
    state.counters["pages"] = pages;
    state.counters["hits"] = window.form().lstSuche->count();
    state.counters["per_page"] = benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}

void BM_SearchSuppliedManual(benchmark::State &state) {
    runSearches(state, helpArchiveBytes(), QStringLiteral("ini"));
}

void BM_SearchGenerated(benchmark::State &state) {
    const QByteArray archive = generatedArchive(int(state.range(0)));
    runSearches(state, archive, QStringLiteral("zebra"));
}

BENCHMARK(BM_SearchSuppliedManual)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchGenerated)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
