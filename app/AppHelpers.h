#pragma once

#include <QIcon>
#include <QMessageBox>
#include <QSize>
#include <QString>
#include <memory>

class QFileDialog;
class QWidget;

// Constants and free routines of the main window: the product's names, the folder picker, the
// dialogs it builds and its pictures.
namespace kelvara {

inline constexpr char ProgramTitle[] = "Kelvara 2009.2.20";
inline constexpr char ApplicationName[] = "Kelvara";
inline constexpr char ProductWebAddress[] = "https://kelvara.example/";
inline constexpr char ProductSiteName[] = "kelvara.example";
// The desktop entry's name without ".desktop", and the icon's name in the icon theme.
inline constexpr char DesktopEntryName[] = "example.kelvara.Kelvara";
inline constexpr char IconName[] = "kelvara";

// Lets the user pick a folder, starting at `folder`. True when one was chosen; `folder` then
// holds its path.
bool SelectOutputFolder(QWidget *owner, const QString &prompt, QString &folder);

// The open dialog of Add FLV File: FLV files first, every file second, several at once.
std::unique_ptr<QFileDialog> MakeOpenDialog(QWidget *parent);

// A modal message box with one OK button.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget *parent, QMessageBox::Icon icon,
                                            const QString &caption, const QString &text);

// A modal question with Yes and No buttons; No is the default, and Escape answers it.
std::unique_ptr<QMessageBox> MakeQuestionBox(QWidget *parent, const QString &caption,
                                             const QString &text);

// An icon drawn from the SVG resource `path` at `size` (and twice that for dense screens).
QIcon SvgIcon(const QString &path, QSize size);

} // namespace kelvara
