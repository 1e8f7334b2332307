/*
 * Creates the about box and filter form hidden under one owner; destruction deletes them in
 * reverse and nulls both globals.
 */
#include "shell/forms.h"

#include "filter/filterform.h"
#include "shell/about.h"

void CreateProgramForms(QWidget* owner) {
    AboutBox = new TAboutBox(owner);
    AboutBox->hide();
    FilterForm = new TFilterForm(owner);
    FilterForm->hide();
}

void DestroyProgramForms() {
    delete FilterForm;
    FilterForm = nullptr;
    delete AboutBox;
    AboutBox = nullptr;
}
