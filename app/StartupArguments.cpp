#include "app/KelvaraUnit.h"

#include <QDir>
#include <QFileInfo>

namespace kelvara {

namespace {

bool IsWebAddress(const QString &argument) {
    return argument.startsWith("http://", Qt::CaseInsensitive) ||
           argument.startsWith("https://", Qt::CaseInsensitive);
}

} // namespace

// The file manager hands over absolute paths, a shell relative ones: both are made absolute,
// as the open dialog's are, so that the duplicate rule and the output folder work alike.
void TKelvaraForm::AddStartupArguments(const QStringList &arguments) {
    for (const QString &argument : arguments) {
        if (IsWebAddress(argument)) {
            AddYouTubePage(argument);
            continue;
        }
        const QFileInfo file(argument);
        if (file.isFile())
            AddLocalFiles({QDir::toNativeSeparators(file.absoluteFilePath())});
    }
}

} // namespace kelvara
