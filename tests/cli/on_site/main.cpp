// kelvara-cli reading its watch pages from the site named by its first argument, so that the
// tests can point it at their loopback site. It sits beside a link to the built encoder.
// "--stall=BYTES/MS" after the site sets the stall rule (fewer than BYTES in any MS ms), so
// that a stalled download fails in a moment rather than a minute.
#include "cli/KelvaraCli.h"

#include <QCoreApplication>

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    QStringList arguments = kelvara::NativeArguments(argc, argv);
    if (arguments.isEmpty())
        return 2;
    const QString site = arguments.takeFirst();
    kelvara::HttpLimits limits;
    if (!arguments.isEmpty() && arguments.first().startsWith("--stall=")) {
        const QStringList rule = arguments.takeFirst().mid(8).split('/');
        if (rule.size() != 2)
            return 2;
        limits.MinimumBytes = rule[0].toLongLong();
        limits.MinimumBytesWindowMs = rule[1].toInt();
    }
    return kelvara::RunKelvaraCli(arguments, site, limits);
}
