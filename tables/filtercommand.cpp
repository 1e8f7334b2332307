#include "tables/childwin.h"

// The filter command: build the field list ("NAME;" for every field), hand it
// to FilterForm, show the dialog modally and, on OK, set Data's Filter to the
// dialog's FilterText and switch Filtered on (a refused text switches
// filtering off and empties the filter, without a message). Cancel leaves the
// filter as it was. The filter dialog is not part of the program yet, so the
// command does nothing for now.
void RunFilterCommand(TMDIChild&) {}
