// The program-wide dialogs that start-up creates after the main window.
#pragma once

class QWidget;

// Creates AboutBox and FilterForm, hidden, in this order, owned by the main
// window. FilterForm comes with the filter dialog; until then nothing is
// created for it.
void CreateProgramForms(QWidget* owner);
// Destroys them, the most recently created first.
void DestroyProgramForms();
