// Varnock: a browser and editor for dBASE, FoxPro and Paradox tables.

#include <cstdio>

#include "shell/application.h"
#include "shell/commandline.h"
#include "shell/forms.h"
#include "shell/mainform.h"

int main(int argc, char** argv) {
    Application app(argc, argv);
    QStringList files;
    {
        QTextStream out(stdout), err(stderr);
        const int done = ReadCommandLine(app.arguments().mid(1), files, out, err);
        if (done >= 0) return done;
    }
    // Settings (recent files, window layout) live under this name.
    QCoreApplication::setOrganizationName(QStringLiteral("Varnock"));
    // The main window first (it opens the command-line files at its first
    // activation, once all forms exist), then the about box and the filter
    // dialog, hidden.
    MainForm = new TMainForm(files);
    CreateProgramForms(MainForm);
    MainForm->show();
    app.exec();
    // The forms go most recently created first, the main window last; the
    // table windows still open go with it, newest first, without posting.
    DestroyProgramForms();
    delete MainForm;
    MainForm = nullptr;
    return 0;
}
