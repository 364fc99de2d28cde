#pragma once

#include <QString>
#include <QStringList>

namespace kelvara {

// kelvara-cli with its arguments (without the program name), reading watch pages from
// `siteBase`; returns the exit status. Needs a QCoreApplication.
int RunKelvaraCli(const QStringList &arguments, const QString &siteBase);

} // namespace kelvara
