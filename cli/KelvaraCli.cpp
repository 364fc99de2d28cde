#include "cli/KelvaraCli.h"

#include "batch/BatchState.h"
#include "batch/JobListCommands.h"
#include "cli/CliBatch.h"
#include "cli/CliOptions.h"
#include "cli/Console.h"
#include "encoder/EncoderCheck.h"
#include "encoder/ShippedFingerprint.h"
#include "util/FileHelpers.h"
#include "util/NativePath.h"

#include <cstdio>
#include <unistd.h>

namespace kelvara {

namespace {

constexpr int UsageError = 2;

Console::Mode ConsoleMode(const CliOptions &options) {
    if (options.Json)
        return Console::Mode::Json;
    if (options.Quiet)
        return Console::Mode::Silent;
    return ::isatty(STDOUT_FILENO) ? Console::Mode::Terminal : Console::Mode::Plain;
}

} // namespace

std::optional<std::vector<CliRow>> MakeCliRows(const QStringList &inputs,
                                               const QString &outputFolder, const QString &siteBase,
                                               Message &refusal) {
    JobListModel jobs;
    BatchState state;
    std::vector<CliRow> rows;
    for (const QString &input : inputs) {
        const ListCommandResult added = AddInput(jobs, state, input, siteBase, NonFileInput::Add);
        if (added.Information) {
            refusal = *added.Information;
            return std::nullopt;
        }
        if (added.SelectRow < static_cast<int>(rows.size()))
            continue; // given before
        CliRow row;
        row.Kind = jobs.Kind(added.SelectRow);
        row.Source = jobs.Source(added.SelectRow);
        row.Input = input;
        if (!outputFolder.isEmpty())
            row.OutputFolder = outputFolder;
        else if (row.Kind == JobKind::LocalFile)
            row.OutputFolder = state.OutputFolder;
        else
            row.OutputFolder = CurrentFolder();
        rows.push_back(row);
    }
    return rows;
}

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
        Console(Console::Mode::Plain, false, stdout, stderr)
            .Error(error + " (kelvara-cli --help tells more)");
        return UsageError;
    }
    if (options->Help) {
        std::fputs(CliHelpText().toUtf8().constData(), stdout);
        return 0;
    }
    Console console(ConsoleMode(*options), options->Quiet, stdout, stderr);

    if (!options->OutputFolder.isEmpty()) {
        options->OutputFolder = AbsolutePath(options->OutputFolder);
        if (!IsFolder(options->OutputFolder)) {
            console.Error(Message{MessageId::FolderMissing, options->OutputFolder}.Text());
            return UsageError;
        }
    }
    Message refusal;
    std::optional<std::vector<CliRow>> rows =
        MakeCliRows(options->Inputs, options->OutputFolder, siteBase, refusal);
    if (!rows) {
        console.Information(refusal.Text());
        return UsageError;
    }

    const QString programFolder = CurrentProgramFolder();
    const Fingerprint fingerprint = ShippedEncoderFingerprint();
    if (!EncoderReady(programFolder, fingerprint)) {
        console.Error(Message{MessageId::EncoderMissing}.Text());
        return UsageError;
    }
    CliBatch batch(std::move(*rows), options->Jobs, options->Format, programFolder, fingerprint,
                   siteBase, console);
    return batch.Run();
}

} // namespace kelvara
