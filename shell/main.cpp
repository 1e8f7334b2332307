// Varnock: a browser and editor for dBASE, FoxPro and Paradox tables.

#include "shell/application.h"
#include "shell/forms.h"
#include "shell/mainform.h"

int main(int argc, char** argv) {
    Application app(argc, argv);
    // Settings (recent files, window layout) live under this name.
    QCoreApplication::setOrganizationName(QStringLiteral("Varnock"));
    // The main window first (it opens the command-line files at its first
    // activation, once all forms exist), then the about box and the filter
    // dialog, hidden.
    MainForm = new TMainForm(app.arguments().mid(1));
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
