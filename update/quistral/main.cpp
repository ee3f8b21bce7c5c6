// Quistral: the update program. Everything but the Qt application object lives in its library.
#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "approved_run.h"
#include "platform/process.h"
#include "qt_shell.h"
#include "update_texts.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    quistral::AppConfig config;
    config.programDir = platform::ProgramDir();
    // A caller root runs this for is refused, and its environment cut, before the toolkit starts.
    std::string refusal;
    if (!quistral::PrepareApprovedRun(config.programDir, &refusal)) {
        std::fputs(refusal.c_str(), stderr);
        return 1;
    }
    quistral::ToolkitArguments toolkit;
    QApplication app(toolkit.Count(), toolkit.Values());
    // The same choice as the program's own texts make (RunQuistral sets it again from the same
    // environment).
    quistral::InstallQtTranslations(quistral::ChooseChinese());
    quistral::QtShell shell;
    return quistral::RunQuistral(args, shell, config);
}
