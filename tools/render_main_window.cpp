// Draws the main window as the manual shows it: the real form, after a start-up and one poll with a
// fixed clock and a fixed answer, so the picture follows every change of the form.
//
//   QT_QPA_PLATFORM=offscreen wanlog_render_main_window OUTPUT.png [de|en]

#include "common/clock.h"
#include "common/translation.h"
#include "core/tls_detect.h"
#include "gui/gui_application.h"
#include "gui/main_window.h"

#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstring>

using namespace wanlog;

namespace {

class FixedClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime(QDate(2026, 12, 15), QTime(10, 20, 30)); }
};

} // namespace

int main(int argc, char **argv) {
    const bool english = argc == 3 && std::strcmp(argv[2], "en") == 0;
    if (argc < 2 || argc > 3 || (argc == 3 && !english && std::strcmp(argv[2], "de") != 0)) {
        std::fprintf(stderr, "usage: wanlog_render_main_window OUTPUT.png [de|en]\n");
        return 2;
    }
    GuiApplication app(argc, argv);
    // Each manual shows the window in its own language, whatever the build machine's locale.
    if (!installTranslations(app, english ? Language::English : Language::German)) {
        std::fprintf(stderr, "wanlog_render_main_window: cannot install the translation\n");
        return 1;
    }
    QTemporaryDir dir;
    FixedClock clock;
    const TlsLibraries tls;
    MonitorOptions options;
    options.clock = &clock;
    options.dailyLogFolder = dir.path();
    options.sslAvailable = tls.available();
    options.sslVersion = tls.versionText();
    TfrmMain window(dir.filePath("wanlog.ini"), options);
    // A documentation address (RFC 5737), never a real one.
    window.core().setFetcher([](const HttpRequest &) {
        return HttpResult{true, 200, "203.0.113.7\r\n", {}, {}};
    });
    // Started as the program starts it: shown, with the start-up and the first poll on the monitor's own
    // thread; what they report reaches the window queued, the poll's end last of it.
    QObject::connect(&window.core(), &Monitor::pollEnded, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QTimer::singleShot(60000, &app, [] {
        std::fprintf(stderr, "wanlog_render_main_window: the first poll did not end within 60 seconds\n");
        QCoreApplication::exit(1);
    });
    window.show();
    if (app.exec() != 0)
        return 1;

    const QPixmap picture = window.grab();
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "wanlog_render_main_window: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
