// kelvara-cli reading its watch pages from the site named by its first argument, so that the
// tests can point it at their loopback site. It sits beside a link to the built encoder.
#include "cli/KelvaraCli.h"

#include <QCoreApplication>

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = kelvara::NativeArguments(argc, argv);
    if (arguments.isEmpty())
        return 2;
    return kelvara::RunKelvaraCli(arguments.mid(1), arguments[0]);
}
