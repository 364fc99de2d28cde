#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace kelvara {

// What the command line asked for.
struct CliOptions {
    int Format = 0;       // 0 to 4, as the window's format selector
    QString OutputFolder; // empty: each input's own folder (the current one for an address)
    int Jobs = 1;         // rows run at once
    bool Json = false;
    bool Quiet = false;
    bool Help = false;
    bool SkipExisting = false; // a complete output at a row's plain name is its result
    bool NulSeparated = false; // batch files list their entries NUL-separated
    QStringList Inputs;        // as given, in order
    // Each batch file ("-" for standard input) with the number of Inputs given before it, so
    // that its entries take its place among them.
    struct BatchFile {
        QString Path;
        qsizetype Position = 0;
    };
    std::vector<BatchFile> BatchFiles;
};

// The options of `arguments` (without the program name), or nothing with `error` set to why not.
std::optional<CliOptions> ParseCliOptions(const QStringList &arguments, QString &error);

// The format index of a name (mp4, divx, xvid, mov, psp) or of a digit 0 to 4.
std::optional<int> FormatByName(const QString &name);

// The text --help prints.
QString CliHelpText();

} // namespace kelvara
