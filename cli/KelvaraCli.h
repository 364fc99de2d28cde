#pragma once

#include "batch/Messages.h"
#include "cli/CliBatch.h"
#include "cli/CliOptions.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace kelvara {

// kelvara-cli with its arguments (without the program name), reading watch pages from
// `siteBase` within the limits `transfers`; returns the exit status. Needs a QCoreApplication.
int RunKelvaraCli(const QStringList &arguments, const QString &siteBase,
                  const HttpLimits &transfers = {});

// The rows of `inputs`, each once, taken as the window takes its arguments (but a path that
// names no file is kept, to fail as its row), each with its output folder: `outputFolder`, or
// else a file's own folder and the current one for an address. Nothing, with `refusal` set,
// when an address is refused.
std::optional<std::vector<CliRow>> MakeCliRows(const QStringList &inputs,
                                               const QString &outputFolder, const QString &siteBase,
                                               Message &refusal);

// Every input of the command line: the arguments, with each batch file's entries in its place.
// Nothing, with `error` set, when a batch file cannot be read.
std::optional<QStringList> AllInputs(const CliOptions &options, QString &error);

// The program's arguments after its name, each carried losslessly as PathFromNative does, so
// that a file whose name is not valid UTF-8 can still be named.
QStringList NativeArguments(int argc, char *argv[]);

} // namespace kelvara
