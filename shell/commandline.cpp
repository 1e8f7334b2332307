/*
 * Holds the usage text and reads the arguments in one pass, stopping at the first help, version or
 * unknown option.
 */
#include "shell/commandline.h"

#include <QCoreApplication>

QString ProgramUsage() {
    return QStringLiteral(
        "Usage: varnock [OPTION] [FILE...]\n"
        "Opens each table FILE (dBASE, FoxPro, Paradox or text table) in a window of its own.\n"
        "\n"
        "Options:\n"
        "  -h, --help     print this help and exit\n"
        "  --version      print the version and exit\n"
        "  --             end of options: the names that follow are files\n");
}

int ReadCommandLine(const QStringList& arguments, QStringList& files, QTextStream& out, QTextStream& err) {
    files.clear();
    bool options = true;
    for (const QString& a : arguments) {
        // After "--", even "--help" is taken as a file name.
        if (options && a == QLatin1String("--")) {
            options = false;
        } else if (options && (a == QLatin1String("--help") || a == QLatin1String("-h"))) {
            out << ProgramUsage();
            out.flush();
            return 0;
        } else if (options && a == QLatin1String("--version")) {
            out << QCoreApplication::applicationName() << ' ' << QCoreApplication::applicationVersion() << '\n';
            out.flush();
            return 0;
        } else if (options && a.startsWith(QLatin1Char('-')) && a.size() > 1) {
            err << "varnock: unknown option " << a << "\n\n" << ProgramUsage();
            err.flush();
            return 2;
        } else {
            files << a;
        }
    }
    return -1;
}
