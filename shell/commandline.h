// The program's command line: table files to open, or --help / --version,
// which print and end the program. Any other option is refused with the usage.
#pragma once

#include <QStringList>
#include <QTextStream>

// The usage text --help prints.
QString ProgramUsage();

// Reads the arguments after the program's name. Returns -1 when the program
// goes on (the files to open are then in `files`); else the exit status,
// after printing the help or version to `out` or the refusal and the usage
// to `err`. "--" ends the options: what follows is a file name even when it
// begins with "-".
int ReadCommandLine(const QStringList& arguments, QStringList& files, QTextStream& out, QTextStream& err);
