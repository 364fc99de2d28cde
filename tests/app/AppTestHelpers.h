#pragma once

#include "fixtures/Media.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <unistd.h>

// Small tools of the window tests: this process's children as /proc lists them (zombies
// included). Test media come from fixtures/Media.h.
namespace apptest {

using kelvara::fixtures::HaveFfmpeg;
using kelvara::fixtures::MakeFlv;

// The object named `name` inside `parent`, as the window and the dialog name their widgets.
template <class T> T *Child(const QObject &parent, const char *name) {
    T *child = parent.findChild<T *>(QString::fromLatin1(name));
    if (!child)
        qFatal("No %s named %s", T::staticMetaObject.className(), name);
    return child;
}

// What a label showing `text` in `format` puts on the screen.
inline QString RenderedText(const QString &text, Qt::TextFormat format) {
    if (format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text))) {
        QTextDocument document;
        document.setHtml(text);
        return document.toPlainText();
    }
    return text;
}

// What a screen reader reads in a cell of `table`: its text, or its description.
inline QString AccessibleCell(QObject *table, int row, int column,
                              QAccessible::Text text = QAccessible::Name) {
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(table);
    if (!accessible || !accessible->tableInterface())
        return QStringLiteral("<no table>");
    QAccessibleInterface *cell = accessible->tableInterface()->cellAt(row, column);
    return cell ? cell->text(text) : QStringLiteral("<no cell>");
}

inline QList<int> ChildProcesses() {
    QList<int> children;
    const QString self = QString::number(getpid());
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...: the name may hold blanks, so read after its last ')'.
        const QString line = QString::fromLocal8Bit(stat.readAll());
        const QStringList fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1) == self)
            children << pid;
    }
    return children;
}

} // namespace apptest
