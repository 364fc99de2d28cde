/*
 * Turns the command line of kelvara-cli into a batch and the program's exit status. RunKelvaraCli
 * parses the options, lets AllInputs merge typed inputs with batch file entries, lets MakeCliRows
 * turn the result into rows, and hands those to a CliBatch. Whatever can refuse the run is checked
 * before the batch is built, so a refusal returns UsageError with no row started.
 */
#include "cli/KelvaraCli.h"

#include "batch/BatchState.h"
#include "batch/JobListCommands.h"
#include "cli/BatchFile.h"
#include "cli/CliBatch.h"
#include "cli/CliOptions.h"
#include "cli/Console.h"
#include "encoder/EncoderCheck.h"
#include "encoder/ShippedFingerprint.h"
#include "util/FileHelpers.h"
#include "util/NativePath.h"

#include <QSet>
#include <cstdio>
#include <unistd.h>

namespace kelvara {

namespace {

constexpr int UsageError = 2;

// Json wins when Quiet is set too; RunKelvaraCli still passes Quiet to the console separately.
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
    // Each input goes through the window's own rule on a list of its own, and "given before"
    // is looked up in a hash: a list of 50 000 inputs must not cost 50 000 squared.
    JobListModel jobs;
    BatchState state;
    std::vector<CliRow> rows;
    QSet<QString> sources;
    for (const QString &input : inputs) {
        // The list keeps at most the previous input's row, so AddInput meets an empty list each
        // time, while `state` carries over from input to input.
        if (jobs.RowCount() > 0)
            jobs.DeleteRow(0);
        const ListCommandResult added = AddInput(jobs, state, input, siteBase, NonFileInput::Add);
        if (added.Information) {
            refusal = *added.Information;
            return std::nullopt;
        }
        // Duplicates are judged by the source AddInput stored, not by the typed text: two
        // spellings that give one source keep only the first, with its Input.
        const QString source = jobs.Source(added.SelectRow);
        if (sources.contains(source))
            continue; // given before
        sources.insert(source);
        CliRow row;
        row.Kind = jobs.Kind(added.SelectRow);
        row.Source = source;
        row.Input = input;
        // `state` outlives this pass, so its folder has to be read before the next AddInput can
        // change it.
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
    // Starting at 1 skips the program name; an argc of 0 or 1 gives an empty list.
    for (int i = 1; i < argc; ++i)
        arguments << PathFromNative(argv[i]);
    return arguments;
}

std::optional<QStringList> AllInputs(const CliOptions &options, QString &error) {
    QStringList inputs;
    qsizetype taken = 0;
    for (const CliOptions::BatchFile &file : options.BatchFiles) {
        // Position counts the typed inputs that precede the batch file. With inputs a, b, c and
        // Position 2, this adds a and b, the entries follow, and the mid() after the loop adds c.
        // Positions must not decrease from file to file.
        inputs += options.Inputs.mid(taken, file.Position - taken);
        taken = file.Position;
        const std::optional<QStringList> entries =
            ReadBatchFile(file.Path, options.NulSeparated, error);
        if (!entries)
            return std::nullopt;
        inputs += *entries;
    }
    inputs += options.Inputs.mid(taken);
    return inputs;
}

int RunKelvaraCli(const QStringList &arguments, const QString &siteBase,
                  const HttpLimits &transfers) {
    QString error;
    std::optional<CliOptions> options = ParseCliOptions(arguments, error);
    if (!options) {
        // Without parsed options no output mode is known, so this error goes through a plain
        // console of its own.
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
        // Made absolute before the check, so the check, the message and the rows all use the same
        // path.
        options->OutputFolder = AbsolutePath(options->OutputFolder);
        if (!IsFolder(options->OutputFolder)) {
            console.Error(Message{MessageId::FolderMissing, options->OutputFolder}.Text());
            return UsageError;
        }
    }
    const std::optional<QStringList> inputs = AllInputs(*options, error);
    if (!inputs) {
        console.Error(error);
        return UsageError;
    }
    Message refusal;
    std::optional<std::vector<CliRow>> rows =
        MakeCliRows(*inputs, options->OutputFolder, siteBase, refusal);
    if (!rows) {
        console.Information(refusal.Text());
        return UsageError;
    }

    const QString programFolder = CurrentProgramFolder();
    const Fingerprint fingerprint = ShippedEncoderFingerprint();
    // Checked after the inputs, so a refused address is reported even when the encoder is missing
    // too.
    if (!EncoderReady(programFolder, fingerprint)) {
        console.Error(Message{MessageId::EncoderMissing}.Text());
        return UsageError;
    }
    CliBatch batch(std::move(*rows),
                   {options->Jobs, options->Format, options->SkipExisting, transfers},
                   programFolder, fingerprint, siteBase, console);
    return batch.Run();
}

} // namespace kelvara
