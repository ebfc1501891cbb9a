#include "cli/program.h"
#include "common/translation.h"
#include "common/worker.h"
#include "gui/gui_application.h"
#include "gui/main_window.h"
#include "helpdata/help_resources.h"

using namespace wanlog;

int main(int argc, char **argv) {
    return runProgram(argc, argv, Program::Window,
                      [&argc, argv](const CommandLine &commandLine, const TlsLibraries &tls) {
                          GuiApplication app(argc, argv);
                          installTranslations(app, uiLanguage(), QtOwnTexts::Follow);
                          registerHelpResources();
                          const ConfigurationChoice configuration = chooseConfiguration(commandLine);
                          TfrmMain window(configuration.path, monitorOptions(tls, configuration));
                          window.show();
                          const int status = app.exec();
                          // The monitor gives up a poll that waits; a thread it has to leave behind may
                          // still use the window's monitor and the application, so the process ends here
                          // if so, before either is destroyed.
                          window.coreThread().stop(Deadline::in(MonitorThread::kStopLimit));
                          return endProcess(status);
                      });
}
