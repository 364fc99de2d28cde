#pragma once

#include <QString>
#include <QStringList>

namespace kelvara {

// kelvara-cli with its arguments (without the program name), reading watch pages from
// `siteBase`; returns the exit status. Needs a QCoreApplication.
int RunKelvaraCli(const QStringList &arguments, const QString &siteBase);

// The program's arguments after its name, each carried losslessly as PathFromNative does, so
// that a file whose name is not valid UTF-8 can still be named.
QStringList NativeArguments(int argc, char *argv[]);

} // namespace kelvara
