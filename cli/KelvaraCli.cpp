#include "cli/KelvaraCli.h"

#include "batch/BatchState.h"
#include "cli/CliBatch.h"
#include "cli/CliOptions.h"
#include "cli/Console.h"
#include "encoder/EncoderCheck.h"
#include "encoder/ShippedFingerprint.h"
#include "util/FileHelpers.h"
#include "util/NativePath.h"
#include "youtube/YouTubeHelpers.h"

#include <QDir>
#include <QSet>

#include <cstdio>
#include <unistd.h>

namespace kelvara {

namespace {

constexpr int UsageError = 2;

Console::Mode ConsoleMode(const CliOptions &options) {
    if (options.Quiet)
        return Console::Mode::Quiet;
    if (options.Json)
        return Console::Mode::Json;
    return ::isatty(STDOUT_FILENO) ? Console::Mode::Terminal : Console::Mode::Plain;
}

// The rows of the inputs, each once, as the job list would take them; false after a refused
// address, which is reported.
bool MakeRows(const CliOptions &options, const QString &siteBase, Console &console,
              std::vector<CliRow> &rows) {
    QSet<QString> sources;
    for (const QString &input : options.Inputs) {
        CliRow row;
        row.Input = input;
        const QString text = TrimControl(input);
        if (text.contains(QStringLiteral("://")) || IsWatchPageAddress(text, siteBase)) {
            if (!IsWatchPageAddress(text, siteBase)) {
                console.Information("Please input a YouTube webpage URL.");
                return false;
            }
            row.Kind = JobKind::YouTubePage;
            row.Source = text;
            row.OutputFolder = CurrentFolder();
        } else {
            row.Kind = JobKind::LocalFile;
            row.Source = AbsolutePath(input);
            row.OutputFolder = FolderPart(row.Source);
        }
        if (!options.OutputFolder.isEmpty())
            row.OutputFolder = options.OutputFolder;
        if (sources.contains(row.Source))
            continue;
        sources.insert(row.Source);
        rows.push_back(row);
    }
    return true;
}

} // namespace

QStringList NativeArguments(int argc, char *argv[]) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << PathFromNative(argv[i]);
    return arguments;
}

int RunKelvaraCli(const QStringList &arguments, const QString &siteBase) {
    QString error;
    std::optional<CliOptions> options = ParseCliOptions(arguments, error);
    if (!options) {
        Console(Console::Mode::Plain, stdout, stderr)
            .Error(error + " (kelvara-cli --help tells more)");
        return UsageError;
    }
    if (options->Help) {
        std::fputs(CliHelpText().toUtf8().constData(), stdout);
        return 0;
    }
    Console console(ConsoleMode(*options), stdout, stderr);

    if (!options->OutputFolder.isEmpty()) {
        options->OutputFolder = AbsolutePath(options->OutputFolder);
        if (!IsFolder(options->OutputFolder)) {
            console.Error("Directory " + Quoted(options->OutputFolder) + " don't exists.");
            return UsageError;
        }
    }
    std::vector<CliRow> rows;
    if (!MakeRows(*options, siteBase, console, rows))
        return UsageError;

    const QString programFolder = CurrentProgramFolder();
    const Fingerprint fingerprint = ShippedEncoderFingerprint();
    if (!EncoderReady(programFolder, fingerprint)) {
        console.Error("MPEG4 codec files missed, software need re-install.");
        return UsageError;
    }
    CliBatch batch(std::move(rows), options->Jobs, options->Format, programFolder, fingerprint,
                   siteBase, console);
    return batch.Run();
}

} // namespace kelvara
