#include "cli/program.h"
#include "gui/gui_application.h"
#include "gui/main_window.h"
#include "helpdata/help_resources.h"

using namespace wanlog;

int main(int argc, char **argv) {
    return runProgram(argc, argv, Program::Window,
                      [&argc, argv](const CommandLine &commandLine, const TlsLibraries &tls) {
                          GuiApplication app(argc, argv);
                          installQtTranslations(app);
                          registerHelpResources();
                          const ConfigurationChoice configuration = chooseConfiguration(commandLine);
                          TfrmMain window(configuration.path, monitorOptions(tls, configuration));
                          window.show();
                          return app.exec();
                      });
}
