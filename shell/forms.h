// The program-wide dialogs that start-up creates after the main window.
#pragma once

class QWidget;

// Creates AboutBox and FilterForm, hidden, in this order, owned by the main
// window.
void CreateProgramForms(QWidget* owner);
// Destroys them, the most recently created first.
void DestroyProgramForms();
