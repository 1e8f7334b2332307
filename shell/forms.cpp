#include "shell/forms.h"

#include "shell/about.h"

void CreateProgramForms(QWidget* owner) {
    AboutBox = new TAboutBox(owner);
    AboutBox->hide();
    // FilterForm (the filter dialog) is created here once it exists.
}

void DestroyProgramForms() {
    delete AboutBox;
    AboutBox = nullptr;
}
