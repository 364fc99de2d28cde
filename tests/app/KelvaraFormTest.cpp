/*
 * Tests the main window and its dialogs without converting anything: layout, adding and deleting
 * rows, address checks, busy mode, drops, accessible names and the plain display of outside texts.
 * Most tests build a fresh Window, queue the answers that its ScriptedDialogs will give, act
 * through the same buttons, keys and events as a user, and then compare rows, selection, output
 * folder and recorded messages. Widgets are found by object name, so renaming one in the window
 * breaks the tests that look for it. Busy mode sets an application-wide cursor, and each test that
 * enters it has to leave it again.
 */
#include "app/KelvaraForm.h"
#include "AppTestHelpers.h"
#include "ScriptedDialogs.h"
#include "app/DialogHost.h"
#include "app/JobListView.h"
#include "app/PanelStatusBar.h"
#include "app/Product.h"
#include "app/YouTubeDlg.h"
#include "batch/OutputFormats.h"
#include "fixtures/InputTable.h"
#include "util/NativePath.h"

#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <QtTest>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using apptest::Child;
using kelvara::JobKind;
using kelvara::TKelvaraForm;

namespace {

const QString Site = kelvara::VideoSiteBase;
const QString RefusedUrl = "Please input a YouTube webpage URL.";
const QString NothingSelected = "Please select one FLV file or youtube page.";

// A window whose dialogs the test answers; the answers outlive the window.
struct Window {
    ScriptedDialogs dialogs;
    TKelvaraForm form{kelvara::VideoSiteBase, &dialogs};

    QStringList Sources() {
        QStringList sources;
        for (int row = 0; row < form.Jobs().RowCount(); ++row)
            sources << form.Jobs().Source(row);
        return sources;
    }
    int Selected() const { return Child<kelvara::JobListView>(form, "ListView")->SelectedRow(); }
    void AddFiles(const QStringList &paths) {
        // The answer is queued first, because click() runs the button's handler before it returns.
        dialogs.files << paths;
        Child<QToolButton>(form, "AddToolButton")->click();
    }
};

// The controls that a running batch disables. The list and the WebPanel link are left out on
// purpose: busyModeAsTheUserSeesIt checks that they stay enabled.
QList<QWidget *> BusyControls(TKelvaraForm &form) {
    return {Child<QToolButton>(form, "AddToolButton"), Child<QToolButton>(form, "DeleteToolButton"),
            Child<QToolButton>(form, "ConvertToolButton"),
            Child<QToolButton>(form, "YoutubeButton"), Child<QGroupBox>(form, "FormatRadioGroup")};
}

// Receives what the desktop is asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this slot by its name as a string, so renaming it also means changing
    // the setUrlHandler call.
    void Open(const QUrl &url) { opened << url; }
};

// Plays a drag from outside onto the middle of the list. The events go to the viewport, the widget
// inside a scroll area that receives drops.
void DropOn(kelvara::JobListView &view, const QList<QUrl> &urls) {
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = view.viewport()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.viewport(), &enter);
    // A refused entry ends the drag, as it does on a real desktop, so a drop the view declines
    // changes nothing and the caller sees unchanged rows.
    if (!enter.isAccepted())
        return;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.viewport(), &drop);
}

// The tool tip of a list cell as the user would see it on hovering there.
QString ShownToolTip(kelvara::JobListView &view, int row, int column) {
    // Sends the help event that hovering would cause, aimed at the middle of the cell. The cell
    // needs a real rectangle, so the window has to be laid out first.
    const QPoint at = view.visualRect(view.model()->index(row, column)).center();
    QHelpEvent help(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(view.viewport(), &help);
    QLabel *tip = nullptr;
    // Qt gives no access to its tool tip widget, so it is looked for among the top-level widgets
    // by the object name Qt gives it.
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->objectName() == "qtooltip_label" && top->isVisible())
            tip = qobject_cast<QLabel *>(top);
    }
    // The text is rendered in the label's own format. A name wrongly taken for markup thus comes
    // back changed, while an escaped one comes back as it was.
    const QString shown = tip ? apptest::RenderedText(tip->text(), tip->textFormat()) : "<none>";
    QToolTip::hideText();
    return shown;
}

QString AccessibleName(QObject *object) {
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(object);
    return accessible ? accessible->text(QAccessible::Name) : QString("<none>");
}

} // namespace

class KelvaraFormTest : public QObject {
    Q_OBJECT
private slots:
    void startsIdleWithAnEmptyList();
    void laysOutTheComponents();
    // Qt Test calls the slot with the _data ending first and then runs addsLocalFiles once for
    // each row it added; the other pairs work the same way.
    void addsLocalFiles_data();
    void addsLocalFiles();
    void deletesRows_data();
    void deletesRows();
    void deleteKeyDeletesAndDeleteOnEmptyListSaysSo();
    void acceptsAndRefusesAddresses_data();
    void acceptsAndRefusesAddresses();
    void knownAddressIsSelectedNotAddedAgain();
    void urlDialogFieldIsEmptiedEachTime();
    void urlDialogAnswersOkAndCancel();
    void statusBarPanelsFollowTheWidth_data();
    void statusBarPanelsFollowTheWidth();
    void linkOpensTheProductAddress();
    void busyModeAsTheUserSeesIt();
    void droppedFilesAreAddedLikeChosenOnes();
    void everyCommandIsNamedForScreenReaders();
    void messageBoxesAndOpenDialog();
    void folderPickerStartsAtTheOutputFolder();
    void textsFromOutsideShowAsPlainText_data();
    void textsFromOutsideShowAsPlainText();
    void escapeAsksNothingWhileIdle();
    void takesTheInputsTableAsKelvaraCliDoes();
};

void KelvaraFormTest::startsIdleWithAnEmptyList() {
    Window window;
    TKelvaraForm &form = window.form;
    QCOMPARE(form.windowTitle(), QString("Kelvara 2009.2.20"));
    QCOMPARE(form.objectName(), QString("KelvaraForm"));
    QCOMPARE(form.Jobs().RowCount(), 0);
    QCOMPARE(form.SelectedFormat(), 0);
    QVERIFY(Child<QProgressBar>(form, "ProgressBar")->isHidden());
    QCOMPARE(Child<kelvara::PanelStatusBar>(form, "StatusBar")->StatusLabel()->text(), QString());
    QVERIFY(!form.IsBusy());
    for (QWidget *control : BusyControls(form))
        QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
    // -1 means that no row is being converted; a finished batch returns to the same value.
    QCOMPARE(form.State().CurrentIndex, -1);
    QCOMPARE(form.State().ReadChunkSize, 1024u);
    QVERIFY(form.State().OutputFolder.isEmpty());
    QVERIFY(form.State().ProgramFolder.endsWith('/'));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void KelvaraFormTest::laysOutTheComponents() {
    Window window;
    TKelvaraForm &form = window.form;
    form.show();
    // Sizes and positions are final only after the window has been shown and its layouts have run.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.size(), QSize(552, 386));

    const QList<QToolButton *> commands = {Child<QToolButton>(form, "AddToolButton"),
                                           Child<QToolButton>(form, "YoutubeButton"),
                                           Child<QToolButton>(form, "DeleteToolButton"),
                                           Child<QToolButton>(form, "ConvertToolButton")};
    const QStringList captions = {"Add FLV File", "Add YouTube URL", "Delete", "Convert to MP4"};
    for (int i = 0; i < commands.size(); ++i) {
        QCOMPARE(commands[i]->text(), captions[i]);
        QCOMPARE(commands[i]->size(), QSize(93, 52));
        QCOMPARE(commands[i]->iconSize(), QSize(32, 32));
        QCOMPARE(commands[i]->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        QVERIFY(!commands[i]->icon().isNull());
        // QRect::right() is the last pixel inside the button, so 1 is added to get past it and 8
        // for the separator. A button at x 0 that is 93 wide has right() 92, and its neighbour
        // starts at 101.
        if (i > 0) // in this order, a separator between neighbours
            QCOMPARE(commands[i]->x(), commands[i - 1]->geometry().right() + 1 + 8);
    }
    QCOMPARE(Child<QFrame>(form, "CoolBar")->geometry().top(), 0);
    QCOMPARE(Child<QFrame>(form, "CoolBar")->width(), 552);
    QCOMPARE(Child<QFrame>(form, "CoolBar")->height(), 100);
    // The group box may be nested deeper, so its position is mapped to the CoolBar before it is
    // compared with the bottom of the tool bar.
    QVERIFY(Child<QGroupBox>(form, "FormatRadioGroup")
                ->mapTo(Child<QFrame>(form, "CoolBar"), QPoint())
                .y() >= Child<QToolBar>(form, "ToolBar")->geometry().bottom());
    // The list starts at 100, directly below the CoolBar, which is 100 high.
    QCOMPARE(Child<kelvara::JobListView>(form, "ListView")->mapTo(&form, QPoint()).y(), 100);

    QCOMPARE(Child<QGroupBox>(form, "FormatRadioGroup")->title(), QString("MP4 Format"));
    QCOMPARE(Child<QGroupBox>(form, "FormatRadioGroup")->width(), 529);
    const QList<QAbstractButton *> items = Child<QButtonGroup>(form, "FormatButtons")->buttons();
    QCOMPARE(items.size(), kelvara::FormatCount);
    for (int format = 0; format < kelvara::FormatCount; ++format) {
        // A button's id in the group is its format number, which is also what SelectedFormat
        // returns.
        QAbstractButton *item = Child<QButtonGroup>(form, "FormatButtons")->button(format);
        QCOMPARE(item->text(), kelvara::FormatLabel(format));
        QCOMPARE(item->isChecked(), format == 0);
        if (format > 0) { // one row, left to right
            QCOMPARE(item->y(), Child<QButtonGroup>(form, "FormatButtons")->button(0)->y());
            QVERIFY(
                item->x() >
                Child<QButtonGroup>(form, "FormatButtons")->button(format - 1)->geometry().right());
        }
    }
    // Comes after the loop, which expects format 0 to be the checked one.
    Child<QButtonGroup>(form, "FormatButtons")->button(3)->click();
    QCOMPARE(form.SelectedFormat(), 3);

    kelvara::JobListView *list = Child<kelvara::JobListView>(form, "ListView");
    QCOMPARE(list->model()->headerData(0, Qt::Horizontal).toString(),
             QString("FLV File / YouTube WebPage URL"));
    QCOMPARE(list->model()->headerData(1, Qt::Horizontal).toString(), QString("Output MP4 Video"));
    QCOMPARE(list->model()->headerData(2, Qt::Horizontal).toString(), QString("Status"));
    QCOMPARE(list->columnWidth(0), 250);
    QCOMPARE(list->columnWidth(1), 250);
    // The first two columns take 250 each, so the Status column begins at 500.
    QVERIFY(list->columnViewportPosition(2) == 500 && list->columnWidth(2) > 0);
    QVERIFY(list->showGrid());
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
    // Goes straight to the model, past the file checks and the selection, because only the height
    // of a row is of interest here.
    form.Jobs().AppendRow(JobKind::LocalFile, "/videos/a.flv");
    QCOMPARE(list->rowHeight(0), 20);
    QVERIFY(Child<QToolButton>(form, "WebPanel")->isVisible());
    QCOMPARE(Child<QToolButton>(form, "WebPanel")->cursor().shape(), Qt::PointingHandCursor);
}

// Each inner list is what one opening of the file dialog returns, so a case with two lists adds
// files twice.
void KelvaraFormTest::addsLocalFiles_data() {
    QTest::addColumn<QList<QStringList>>("dialogs");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("outputFolder");

    QTest::newRow("one file") << QList<QStringList>{{"/v/a.flv"}} << QStringList{"/v/a.flv"} << 0
                              << "/v";
    // The rows keep the dialog's order and are not sorted. The last file added is selected, row 2,
    // and its folder becomes the output folder.
    QTest::newRow("three in one dialog, in its order")
        << QList<QStringList>{{"/v/c.flv", "/v/a.flv", "/w/b.flv"}}
        << QStringList{"/v/c.flv", "/v/a.flv", "/w/b.flv"} << 2 << "/w";
    QTest::newRow("the same file again selects its row")
        << QList<QStringList>{{"/v/a.flv", "/v/b.flv"}, {"/v/a.flv"}}
        << QStringList{"/v/a.flv", "/v/b.flv"} << 0 << "/v";
    // After the first dialog the output folder is "/v", from the last file. The repeat of
    // "/w/b.flv" adds no row, selects row 0 and moves the folder to "/w".
    QTest::newRow("a repeat still moves the output folder")
        << QList<QStringList>{{"/w/b.flv", "/v/a.flv"}, {"/w/b.flv"}}
        << QStringList{"/w/b.flv", "/v/a.flv"} << 0 << "/w";
    // Paths are compared with their letter case, as two such names are two files on Linux.
    QTest::newRow("letter case makes another file")
        << QList<QStringList>{{"/v/a.flv"}, {"/v/A.flv"}} << QStringList{"/v/a.flv", "/v/A.flv"}
        << 1 << "/v";
    // Cutting "/a.flv" before its last separator would leave an empty folder, so the root has to
    // come out as "/".
    QTest::newRow("a file in the root keeps its separator")
        << QList<QStringList>{{"/a.flv"}} << QStringList{"/a.flv"} << 0 << "/";
    // A cancelled dialog leaves the list empty, nothing selected (-1) and the output folder unset.
    QTest::newRow("cancelled") << QList<QStringList>{{}} << QStringList{} << -1 << "";
}

void KelvaraFormTest::addsLocalFiles() {
    QFETCH(QList<QStringList>, dialogs);
    QFETCH(QStringList, sources);
    QFETCH(int, selected);
    QFETCH(QString, outputFolder);

    Window window;
    for (const QStringList &chosen : dialogs)
        window.AddFiles(chosen);
    QCOMPARE(window.Sources(), sources);
    for (int row = 0; row < window.form.Jobs().RowCount(); ++row) {
        QCOMPARE(window.form.Jobs().Kind(row), JobKind::LocalFile);
        QVERIFY(window.form.Jobs().Output(row).isEmpty());
    }
    QCOMPARE(window.Selected(), selected);
    QCOMPARE(window.form.State().OutputFolder, outputFolder);
    QVERIFY(window.dialogs.messages.isEmpty());
}

// Deleting a row selects the one before it: 2 gives 1, and 1 gives 0. The first row has none
// before it, so 0 stays 0, and an emptied list has no selection, -1.
void KelvaraFormTest::deletesRows_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("selectBefore");
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<int>("selectedAfter");

    QTest::newRow("the first row: the new first row is selected")
        << 3 << 0 << QStringList{"/v/1.flv", "/v/2.flv"} << 0;
    QTest::newRow("a middle row: the one before it")
        << 3 << 1 << QStringList{"/v/0.flv", "/v/2.flv"} << 0;
    QTest::newRow("the last row: the one before it")
        << 3 << 2 << QStringList{"/v/0.flv", "/v/1.flv"} << 1;
    QTest::newRow("the only row: an empty list") << 1 << 0 << QStringList{} << -1;
}

void KelvaraFormTest::deletesRows() {
    QFETCH(int, rows);
    QFETCH(int, selectBefore);
    QFETCH(QStringList, left);
    QFETCH(int, selectedAfter);

    Window window;
    QStringList paths;
    for (int row = 0; row < rows; ++row)
        paths << QString("/v/%1.flv").arg(row);
    window.AddFiles(paths);
    // Adding the files has selected the last of them, so the row to delete is chosen afterwards.
    window.form.SelectRow(selectBefore, false);
    Child<QToolButton>(window.form, "DeleteToolButton")->click();
    QCOMPARE(window.Sources(), left);
    QCOMPARE(window.Selected(), selectedAfter);
    QVERIFY(window.dialogs.messages.isEmpty());
}

void KelvaraFormTest::deleteKeyDeletesAndDeleteOnEmptyListSaysSo() {
    Window window;
    window.AddFiles({"/v/a.flv", "/v/b.flv", "/v/c.flv"});
    Child<kelvara::JobListView>(window.form, "ListView")->setFocus();
    // Adding leaves the last row selected, and each deletion selects the row before. Three presses
    // therefore empty the list without another selection, counting 2, 1, 0.
    for (int left = 2; left >= 0; --left) {
        QTest::keyClick(Child<kelvara::JobListView>(window.form, "ListView"), Qt::Key_Delete);
        QCOMPARE(window.form.Jobs().RowCount(), left);
        QVERIFY(window.dialogs.messages.isEmpty());
    }
    Child<QToolButton>(window.form, "DeleteToolButton")->click();
    QCOMPARE(window.dialogs.Texts(), QStringList{"INFORMATION: " + NothingSelected});
    QCOMPARE(window.dialogs.messages.first().icon, QMessageBox::Information);

    // Cleared so that the comparison below sees only the message of the second attempt.
    window.dialogs.messages.clear();
    window.AddFiles({"/v/a.flv"});
    // A row without a selection is a different case from an empty list, but it gives the same
    // message, and the row stays.
    Child<kelvara::JobListView>(window.form, "ListView")->clearSelection();
    Child<QToolButton>(window.form, "DeleteToolButton")->click();
    QCOMPARE(window.form.Jobs().RowCount(), 1);
    QCOMPARE(window.dialogs.Texts(), QStringList{"INFORMATION: " + NothingSelected});
}

void KelvaraFormTest::acceptsAndRefusesAddresses_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored"); // empty: refused

    QTest::newRow("a watch page") << Site + "/watch?v=abc" << Site + "/watch?v=abc";
    // The site is compared without regard to letter case, yet the row keeps the text as it was
    // typed.
    QTest::newRow("upper-case scheme and host, stored as typed")
        << "HTTP://WWW.YouTube.COM/watch?v=abc"
        << "HTTP://WWW.YouTube.COM/watch?v=abc";
    QTest::newRow("blanks and controls around it are trimmed")
        << "  \t" + Site + "/watch?v=abc \r\n"
        << Site + "/watch?v=abc";
    // Only the start of the address is judged, so a page that is not a watch page is accepted as
    // well.
    QTest::newRow("anything after the site passes") << Site + "/user/x" << Site + "/user/x";
    // The bare watch prefix is refused only in its exact spelling. With a capital H it is no
    // longer that text, while the site check, which ignores letter case, still passes, so it is
    // accepted.
    QTest::newRow("bare watch prefix, other letter case") << "Http://www.youtube.com/watch?v="
                                                          << "Http://www.youtube.com/watch?v=";
    QTest::newRow("bare watch prefix") << Site + "/watch?v="
                                       << "";
    // Trimming comes before the comparison, so blanks around the bare prefix do not get it
    // accepted.
    QTest::newRow("bare watch prefix with blanks") << " " + Site + "/watch?v= "
                                                   << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("only blanks") << "   "
                                 << "";
    // One letter shorter than the site, so the check has to cope with a text that ends inside the
    // prefix.
    QTest::newRow("shorter than the site") << "http://www.youtube.co"
                                           << "";
    QTest::newRow("another site") << "http://www.example.com/watch?v=abcdefgh"
                                  << "";
    QTest::newRow("the site without its scheme") << "www.youtube.com/watch?v=abcdefgh"
                                                 << "";
}

void KelvaraFormTest::acceptsAndRefusesAddresses() {
    QFETCH(QString, typed);
    QFETCH(QString, stored);

    Window window;
    window.dialogs.urls << typed;
    Child<QToolButton>(window.form, "YoutubeButton")->click();
    // An empty expected text stands for a refusal: no row and one information box with the
    // standard text.
    if (stored.isEmpty()) {
        QCOMPARE(window.form.Jobs().RowCount(), 0);
        QCOMPARE(window.dialogs.Texts(), QStringList{"INFORMATION: " + RefusedUrl});
        QCOMPARE(window.dialogs.messages.first().icon, QMessageBox::Information);
    } else {
        QCOMPARE(window.Sources(), QStringList{stored});
        QCOMPARE(window.form.Jobs().Kind(0), JobKind::YouTubePage);
        QCOMPARE(window.Selected(), 0);
        QVERIFY(window.dialogs.messages.isEmpty());
    }
    // An address has no folder of its own, so accepted or refused it leaves the output folder
    // alone, unlike a file.
    QVERIFY(window.form.State().OutputFolder.isEmpty());
}

void KelvaraFormTest::knownAddressIsSelectedNotAddedAgain() {
    Window window;
    const QString page = Site + "/watch?v=abc";
    // The third answer is the first address with blanks around it. It is trimmed before the
    // search, so it matches row 0 and is not added.
    window.dialogs.urls << page << Site + "/watch?v=def"
                        << " " + page + " ";
    for (int i = 0; i < 3; ++i)
        Child<QToolButton>(window.form, "YoutubeButton")->click();
    QCOMPARE(window.Sources(), (QStringList{page, Site + "/watch?v=def"}));
    // The second click had selected row 1, so 0 shows that the repeat moved the selection.
    QCOMPARE(window.Selected(), 0);

    // A row is found before it is judged: a known text is never refused.
    window.form.Jobs().AppendRow(JobKind::YouTubePage, "not an address");
    window.dialogs.urls << "not an address";
    Child<QToolButton>(window.form, "YoutubeButton")->click();
    QCOMPARE(window.form.Jobs().RowCount(), 3);
    // The known text was added as the third row, so finding it selects row 2.
    QCOMPARE(window.Selected(), 2);
    QVERIFY(window.dialogs.messages.isEmpty());

    // Cancel adds nothing, whatever was typed.
    window.dialogs.urls << std::nullopt;
    Child<QToolButton>(window.form, "YoutubeButton")->click();
    QCOMPARE(window.form.Jobs().RowCount(), 3);
}

void KelvaraFormTest::urlDialogFieldIsEmptiedEachTime() {
    Window window;
    // One accepted and two cancelled openings, so the field is checked after both ways of closing
    // the dialog.
    window.dialogs.urls << Site + "/watch?v=abc" << std::nullopt << std::nullopt;
    Child<QToolButton>(window.form, "YoutubeButton")->click();
    // Written into the closed dialog to stand for text left from an earlier opening; the next
    // opening has to clear it.
    Child<QLineEdit>(window.form.YouTubeDlg(), "Edit")->setText("left behind");
    Child<QToolButton>(window.form, "YoutubeButton")->click();
    Child<QLineEdit>(window.form.YouTubeDlg(), "Edit")->setText("typed, then cancelled");
    Child<QToolButton>(window.form, "YoutubeButton")->click();
    // What the field held at each of the three openings. It is recorded when the dialog is shown,
    // so clearing it only after closing would not hide a leftover.
    QCOMPARE(window.dialogs.urlFieldWhenShown, (QStringList{"", "", ""}));
}

void KelvaraFormTest::urlDialogAnswersOkAndCancel() {
    Window window;
    kelvara::TYouTubeDlg &dialog = window.form.YouTubeDlg();
    QCOMPARE(dialog.windowTitle(), QString("Add YouTube WebPage"));
    QCOMPARE(dialog.size(), QSize(384, 126));
    // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QCOMPARE(Child<QGroupBox>(dialog, "GroupBox")->title(), QString("YouTube WebPage URL"));
    QCOMPARE(Child<QGroupBox>(dialog, "GroupBox")->size(), QSize(358, 69));
    QCOMPARE(Child<QLineEdit>(dialog, "Edit")->width(), 330);
    QVERIFY(
        Child<QLabel>(dialog, "ExampleLabel")->text().startsWith("Example: " + Site + "/watch?v="));
    // The example has to show something after the prefix, since the bare prefix is itself an
    // address the window refuses.
    QVERIFY(Child<QLabel>(dialog, "ExampleLabel")->text().size() >
            QString("Example: " + Site + "/watch?v=").size());
    QCOMPARE(Child<QPushButton>(dialog, "OKBtn")->text(), QString("OK"));
    QCOMPARE(Child<QPushButton>(dialog, "CancelBtn")->text(), QString("Cancel"));
    QCOMPARE(Child<QPushButton>(dialog, "OKBtn")->size(), QSize(75, 25));
    QCOMPARE(Child<QPushButton>(dialog, "CancelBtn")->size(), QSize(75, 25));
    QVERIFY(Child<QPushButton>(dialog, "OKBtn")->isDefault());
    QVERIFY(Child<QPushButton>(dialog, "OKBtn")->x() <
            Child<QPushButton>(dialog, "CancelBtn")->x());
    QVERIFY(Child<QPushButton>(dialog, "OKBtn")->y() >
            Child<QGroupBox>(dialog, "GroupBox")->geometry().bottom());

    // Enter in the field is OK, Esc is Cancel.
    dialog.open();
    // open() returns at once, unlike exec(), so the test goes on and must wait for the dialog
    // before it sends keys.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Child<QLineEdit>(dialog, "Edit")->setFocus();
    QTest::keyClick(Child<QLineEdit>(dialog, "Edit"), Qt::Key_Tab);
    // Tab has to lead from the field to OK and from there to Cancel, the order in which the dialog
    // is read.
    QCOMPARE(dialog.focusWidget(), static_cast<QWidget *>(Child<QPushButton>(dialog, "OKBtn")));
    QTest::keyClick(Child<QPushButton>(dialog, "OKBtn"), Qt::Key_Tab);
    QCOMPARE(dialog.focusWidget(), static_cast<QWidget *>(Child<QPushButton>(dialog, "CancelBtn")));
    Child<QLineEdit>(dialog, "Edit")->setFocus();
    QTest::keyClicks(Child<QLineEdit>(dialog, "Edit"), "watch");
    QTest::keyClick(Child<QLineEdit>(dialog, "Edit"), Qt::Key_Return);
    QVERIFY(dialog.isHidden());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // Accepting keeps the typed text in the field, where it can still be read after the dialog has
    // closed.
    QCOMPARE(Child<QLineEdit>(dialog, "Edit")->text(), QString("watch"));
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClick(Child<QLineEdit>(dialog, "Edit"), Qt::Key_Escape);
    QVERIFY(dialog.isHidden());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

// Panels 0 and 2 keep 120 and 160 pixels and the middle one takes the rest: 272 at a width of 552,
// 620 at 900 and 150 at 430.
void KelvaraFormTest::statusBarPanelsFollowTheWidth_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("at start") << 552;
    QTest::newRow("widened") << 900;
    QTest::newRow("narrowed") << 430;
}

void KelvaraFormTest::statusBarPanelsFollowTheWidth() {
    QFETCH(int, width);
    Window window;
    TKelvaraForm &form = window.form;
    // The progress bar is shown only in busy mode, and its visibility is checked below.
    form.SetControlsEnabled(false);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(width, 386);
    kelvara::PanelStatusBar *bar = Child<kelvara::PanelStatusBar>(form, "StatusBar");
    // The window system may apply the new size later, so the test waits until the bar has
    // followed.
    QTRY_COMPARE(bar->width(), width);

    QCOMPARE(bar->height(), 19);
    QCOMPARE(bar->PanelWidth(0), 120);
    QCOMPARE(bar->PanelWidth(2), 160);
    QCOMPARE(bar->PanelWidth(1), width - 120 - 160);
    QCOMPARE(bar->PanelRect(1).left(), 120);
    QCOMPARE(bar->PanelRect(2).left(), width - 160);
    for (const auto &[panel, control] :
         {std::pair<int, QWidget *>{1, Child<QProgressBar>(form, "ProgressBar")},
          {2, Child<QToolButton>(form, "WebPanel")}}) {
        const QRect inside = bar->PanelRect(panel);
        QCOMPARE(control->parentWidget(), static_cast<QWidget *>(bar));
        // Each control fills its panel except for 15 pixels at the right. At a width of 552 the
        // progress bar is 272 - 15 = 257 wide and the link 160 - 15 = 145.
        QCOMPARE(control->geometry(),
                 QRect(inside.left(), inside.top(), inside.width() - 15, inside.height()));
    }
    QVERIFY(Child<QProgressBar>(form, "ProgressBar")->isVisible());
    // The status label ends inside panel 0, so a text in it cannot run under the progress bar.
    QVERIFY(Child<kelvara::PanelStatusBar>(form, "StatusBar")->StatusLabel()->geometry().right() <
            120);
    // Leaves busy mode again; otherwise the wait cursor, which belongs to the whole application,
    // would still be set in the next tests.
    form.SetControlsEnabled(true);
}

void KelvaraFormTest::linkOpensTheProductAddress() {
    Window window;
    UrlCatcher catcher;
    // Takes the place of the browser for https addresses, so the click opens nothing on the
    // desktop. The handler is global and the catcher local, so it is removed before the function
    // ends.
    QDesktopServices::setUrlHandler("https", &catcher, "Open");
    Child<QToolButton>(window.form, "WebPanel")->click();
    QDesktopServices::unsetUrlHandler("https");
    QCOMPARE(catcher.opened, QList<QUrl>{QUrl(kelvara::ProductWebAddress)});
    QCOMPARE(Child<QToolButton>(window.form, "WebPanel")->text(),
             QString(kelvara::ProductSiteName));
}

void KelvaraFormTest::busyModeAsTheUserSeesIt() {
    Window window;
    TKelvaraForm &form = window.form;
    window.AddFiles({"/v/a.flv", "/v/b.flv"});
    // Text and progress are set while the window is still idle, to show that entering busy mode
    // keeps both.
    form.SetStatusText("Converting");
    form.SetProgress(40);

    form.SetControlsEnabled(false);
    form.SetControlsEnabled(false); // a second switch must not stack the cursor
    QVERIFY(form.IsBusy());
    for (QWidget *control : BusyControls(form))
        QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
    QVERIFY(Child<kelvara::JobListView>(form, "ListView")->isEnabled());
    QVERIFY(Child<QToolButton>(form, "WebPanel")->isEnabled());
    QVERIFY(form.isEnabled());
    // Asks isHidden and not isVisible, because this window is never shown and a child of a hidden
    // window does not count as visible.
    QVERIFY(!Child<QProgressBar>(form, "ProgressBar")->isHidden());
    QCOMPARE(Child<QProgressBar>(form, "ProgressBar")->value(), 40);
    QCOMPARE(Child<kelvara::PanelStatusBar>(form, "StatusBar")->StatusLabel()->text(),
             QString("Converting"));
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);

    // The list still selects rows, but no command edits it.
    Child<kelvara::JobListView>(form, "ListView")->setFocus();
    form.SelectRow(1, false);
    QCOMPARE(window.Selected(), 1);
    QTest::keyClick(Child<kelvara::JobListView>(form, "ListView"), Qt::Key_Delete);
    // An answer is waiting, so if the Add button still worked, "/v/c.flv" would turn up in the
    // list.
    window.dialogs.files << QStringList{"/v/c.flv"};
    Child<QToolButton>(form, "AddToolButton")->click();
    Child<QToolButton>(form, "DeleteToolButton")->click();
    QCOMPARE(window.Sources(), (QStringList{"/v/a.flv", "/v/b.flv"}));

    // One switch back undoes both switches above. Were the cursor stacked, one wait cursor would
    // remain and the check for no override cursor would fail.
    form.SetControlsEnabled(true);
    QVERIFY(!form.IsBusy());
    for (QWidget *control : BusyControls(form))
        QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
    QVERIFY(Child<QProgressBar>(form, "ProgressBar")->isHidden());
    QCOMPARE(Child<kelvara::PanelStatusBar>(form, "StatusBar")->StatusLabel()->text(), QString());
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QVERIFY(window.dialogs.messages.isEmpty());
}

void KelvaraFormTest::droppedFilesAreAddedLikeChosenOnes() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString a = folder.filePath("a.flv"), b = folder.filePath("b.flv");
    QVERIFY(QDir(folder.path()).mkdir("sub"));
    Window window;
    window.AddFiles({a});
    // Of the four dropped items only b is new. The folder and the web address are passed over, and
    // a, already in the list and last in the drop, becomes the selected row 0.
    DropOn(*Child<kelvara::JobListView>(window.form, "ListView"),
           {QUrl::fromLocalFile(b), QUrl::fromLocalFile(folder.filePath("sub")),
            QUrl("http://www.example.com/x.flv"), QUrl::fromLocalFile(a)});
    QCOMPARE(window.Sources(), (QStringList{a, b}));
    QCOMPARE(window.Selected(), 0);
    QCOMPARE(window.form.State().OutputFolder, folder.path());

    // A name whose bytes are not UTF-8 arrives percent-encoded and is kept byte for byte.
    const QByteArray oddName = kelvara::NativePath(folder.path()) + "/clip\xff\xfe.flv";
    // QTemporaryDir cannot name such a file to remove it.
    struct RemovedAtEnd {
        // A reference, so the name must be declared before this object and outlive it.
        const QByteArray &path;
        ~RemovedAtEnd() { ::unlink(path.constData()); }
    } removed{oddName};
    QFile odd;
    // The file is created with open(), which takes the raw bytes, because a QString name could not
    // carry them unchanged. AutoCloseHandle makes the QFile close the descriptor.
    QVERIFY(odd.open(::open(oddName.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600),
                     QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
    // toPercentEncoding leaves the slashes as they are and writes the byte 0xff as "%FF", which
    // keeps the address pure ASCII.
    DropOn(*Child<kelvara::JobListView>(window.form, "ListView"),
           {QUrl::fromEncoded("file://" + oddName.toPercentEncoding("/"))});
    QCOMPARE(window.Sources(), (QStringList{a, b, kelvara::PathFromNative(oddName)}));
    // Turning the stored text back into a native path has to give the same bytes, or the file
    // could not be opened later.
    QCOMPARE(kelvara::NativePath(window.Sources().last()), oddName);

    // In busy mode the list takes no drops, so the count stays at 3.
    window.form.SetControlsEnabled(false);
    DropOn(*Child<kelvara::JobListView>(window.form, "ListView"),
           {QUrl::fromLocalFile(folder.filePath("c.flv"))});
    QCOMPARE(window.form.Jobs().RowCount(), 3);
    window.form.SetControlsEnabled(true);
}

void KelvaraFormTest::everyCommandIsNamedForScreenReaders() {
    Window window;
    TKelvaraForm &form = window.form;
    kelvara::TYouTubeDlg &dialog = form.YouTubeDlg();
    const QList<std::pair<QObject *, QString>> named = {
        {Child<QToolButton>(form, "AddToolButton"), "Add FLV File"},
        {Child<QToolButton>(form, "YoutubeButton"), "Add YouTube URL"},
        {Child<QToolButton>(form, "DeleteToolButton"), "Delete"},
        {Child<QToolButton>(form, "ConvertToolButton"), "Convert to MP4"},
        {Child<QGroupBox>(form, "FormatRadioGroup"), "MP4 Format"},
        {Child<QButtonGroup>(form, "FormatButtons")->button(0), kelvara::FormatLabel(0)},
        {Child<QButtonGroup>(form, "FormatButtons")->button(4), kelvara::FormatLabel(4)},
        {Child<QToolButton>(form, "WebPanel"), kelvara::ProductSiteName},
        {Child<QLineEdit>(dialog, "Edit"), "YouTube WebPage URL"},
        {Child<QPushButton>(dialog, "OKBtn"), "OK"},
        {Child<QPushButton>(dialog, "CancelBtn"), "Cancel"},
    };
    // The comparison goes through the accessibility interface, since a visible caption alone does
    // not prove that a screen reader gets a name.
    for (const auto &[object, name] : named)
        QCOMPARE(AccessibleName(object), name);

    form.SetStatusText("Converting");
    QCOMPARE(AccessibleName(Child<kelvara::PanelStatusBar>(form, "StatusBar")->StatusLabel()),
             QString("Converting"));

    window.AddFiles({"/v/a.flv", "/v/b.flv"});
    // Gives only row 1 an output, so the cells read below show that each row is read from its own
    // data. Its status stays "Waiting": an output alone does not change the state.
    form.Jobs().SetOutput(1, "/out/b.mp4");
    QAccessibleInterface *list =
        QAccessible::queryAccessibleInterface(Child<kelvara::JobListView>(form, "ListView"));
    QVERIFY(list && list->tableInterface());
    QCOMPARE(list->tableInterface()->rowCount(), 2);
    QCOMPARE(list->tableInterface()->columnCount(), 3);
    QCOMPARE(list->tableInterface()->cellAt(1, 0)->text(QAccessible::Name), QString("/v/b.flv"));
    QCOMPARE(list->tableInterface()->cellAt(1, 1)->text(QAccessible::Name), QString("/out/b.mp4"));
    QCOMPARE(list->tableInterface()->cellAt(1, 2)->text(QAccessible::Name), QString("Waiting"));
    // The percentage belongs to the Converting state, so the state is set first and the progress
    // after it.
    form.Jobs().SetState(0, kelvara::RowState::Converting);
    form.Jobs().SetProgress(0, 41);
    QCOMPARE(list->tableInterface()->cellAt(0, 2)->text(QAccessible::Name),
             QString("Converting 41 %"));
}

void KelvaraFormTest::messageBoxesAndOpenDialog() {
    Window window;
    window.form.ShowError("Can't convert video.");
    window.form.ShowInformation("Please select a output folder.");
    QCOMPARE(window.dialogs.Texts(), (QStringList{"ERROR: Can't convert video.",
                                                  "INFORMATION: Please select a output folder."}));
    QCOMPARE(window.dialogs.messages[0].icon, QMessageBox::Critical);
    QCOMPARE(window.dialogs.messages[1].icon, QMessageBox::Information);

    // The box is built but not run, so its parts can be examined without a modal loop waiting for
    // a user.
    const auto box =
        kelvara::MakeMessageBox(&window.form, QMessageBox::Critical, "ERROR", "Disk full.");
    QCOMPARE(box->windowTitle(), QString("ERROR"));
    QCOMPARE(box->text(), QString("Disk full."));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->standardButton(box->buttons().first()), QMessageBox::Ok);

    const auto open = kelvara::MakeOpenDialog(&window.form);
    QCOMPARE(open->nameFilters(), (QStringList{"FLV Files (*.flv)", "All Files (*)"}));
    QCOMPARE(open->selectedNameFilter(), QString("FLV Files (*.flv)"));
    // ExistingFiles lets the user choose several files at once, which the adding of whole lists
    // relies on.
    QCOMPARE(open->fileMode(), QFileDialog::ExistingFiles);
    QCOMPARE(open->defaultSuffix(), QString("flv"));
}

void KelvaraFormTest::folderPickerStartsAtTheOutputFolder() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(QDir(folder.path()).mkdir("out"));
    const QString start = folder.filePath("out");

    // Answers the picker once it shows: records where it opened, then chooses or cancels.
    const auto answer = [](bool choose, QString *openedAt) {
        auto *poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [poll, choose, openedAt] {
            for (QWidget *top : QApplication::topLevelWidgets()) {
                // The picker is created inside the call and out of the test's reach, so it is
                // looked for every 10 ms among the top-level widgets.
                auto *picker = qobject_cast<QFileDialog *>(top);
                if (!picker || !picker->isVisible())
                    continue;
                *openedAt = picker->directory().absolutePath();
                // accept() is protected in QFileDialog but public in QDialog, so the call goes
                // through the base class.
                QDialog *dialog = picker;
                choose ? dialog->accept() : dialog->reject();
                // The timer removes itself once it has answered. It is deleted later and not at
                // once, because its own handler is still running.
                poll->deleteLater();
                return;
            }
        });
        poll->start(10);
    };

    QString openedAt;
    // Passed in as the folder to start from and handed back as the folder chosen.
    QString chosen = start;
    answer(true, &openedAt);
    QVERIFY(kelvara::SelectOutputFolder(nullptr, "Please select a output folder", chosen));
    QCOMPARE(openedAt, start);
    QCOMPARE(chosen, start);

    chosen = start;
    answer(false, &openedAt);
    QVERIFY(!kelvara::SelectOutputFolder(nullptr, "Please select a output folder", chosen));
    // After a cancel the call returns false and leaves the folder as it was given.
    QCOMPARE(chosen, start);
}

// A file name, a typed address or a video title may look like markup; it is shown as it is.
void KelvaraFormTest::textsFromOutsideShowAsPlainText_data() {
    // Read as markup, each name would change on screen: the first would lose its tag, the second
    // would turn into angle brackets and the third would vanish as an image.
    QTest::addColumn<QString>("name");
    QTest::newRow("tags") << "a<b>c";
    QTest::newRow("entities") << "&lt;x&gt;";
    QTest::newRow("an image") << "<img src=x>";
}

void KelvaraFormTest::textsFromOutsideShowAsPlainText() {
    QFETCH(QString, name);
    Window window;
    TKelvaraForm &form = window.form;
    form.show();
    // The tool tips are asked for at cell positions, which need a window that has been shown and
    // laid out.
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    const QString file = "/videos/" + name + ".flv";
    const QString address = Site + "/watch?v=" + name;
    const QString output = "/out/" + name + ".mp4"; // named after a title or a file
    window.AddFiles({file});
    window.dialogs.urls << address;
    Child<QToolButton>(form, "YoutubeButton")->click();
    QCOMPARE(window.Sources(), (QStringList{file, address}));
    // Stands for the end of a conversion, which would name the output after the file or the
    // video's title.
    form.Jobs().SetOutput(1, output);
    QCOMPARE(ShownToolTip(*Child<kelvara::JobListView>(form, "ListView"), 0, 0), file);
    QCOMPARE(ShownToolTip(*Child<kelvara::JobListView>(form, "ListView"), 1, 0), address);
    QCOMPARE(ShownToolTip(*Child<kelvara::JobListView>(form, "ListView"), 1, 1), output);
    // The model's own text stays exactly as given, so whatever makes the tool tip plain must not
    // alter the cell.
    QCOMPARE(Child<kelvara::JobListView>(form, "ListView")->model()->index(1, 1).data().toString(),
             output);

    const QStringList texts = {"Can't convert \"" + file + "\".",
                               "Can't read YouTube webpage \"" + address + "\".",
                               "Can't read this YouTube webpage URL \"" + output + "\"."};
    for (const QString &text : texts)
        form.ShowError(text);
    form.ShowInformation(name);
    QCOMPARE(window.dialogs.messages.size(), 4);
    // Four messages, three errors and one information; each has to be shown just as it was passed
    // in.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(window.dialogs.messages[i].shown, window.dialogs.messages[i].text);
    const auto question = kelvara::MakeQuestionBox(&form, "QUESTION", name);
    // With the format fixed to plain text, Qt does not guess from the content whether a question
    // contains markup.
    QCOMPARE(question->textFormat(), Qt::PlainText);

    const QLabel *status = Child<kelvara::PanelStatusBar>(form, "StatusBar")->StatusLabel();
    form.SetStatusText("Connecting to " + name + "...");
    QCOMPARE(apptest::RenderedText(status->text(), status->textFormat()),
             "Connecting to " + name + "...");

    // A dialog of its own with an odd site address, because the example label is built from the
    // address given to the constructor.
    kelvara::TYouTubeDlg dialog(Site + "/" + name);
    QCOMPARE(apptest::RenderedText(Child<QLabel>(dialog, "ExampleLabel")->text(),
                                   Child<QLabel>(dialog, "ExampleLabel")->textFormat()),
             "Example: " + Site + "/" + name + "/watch?v=k3lv4r4dem0");
}

void KelvaraFormTest::escapeAsksNothingWhileIdle() {
    Window window;
    window.AddFiles({"/v/a.flv"});
    window.form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window.form));
    Child<kelvara::JobListView>(window.form, "ListView")->setFocus();
    QTest::keyClick(Child<kelvara::JobListView>(window.form, "ListView"), Qt::Key_Escape);
    // Sent to the window as well as to the list, since Esc during a batch is answered from both
    // places.
    QTest::keyClick(&window.form, Qt::Key_Escape);
    QCOMPARE(window.dialogs.questions, QStringList{});
    QCOMPARE(window.form.Jobs().RowCount(), 1);
}

// The program's arguments make the rows that kelvara-cli makes of the same inputs (its own test
// runs the same table); a refused address is said in an information box.
void KelvaraFormTest::takesTheInputsTableAsKelvaraCliDoes() {
    // All cases run within one slot, each with a new folder and a new window, so rows and files of
    // one case cannot reach the next.
    for (const kelvara::fixtures::InputCase &c : kelvara::fixtures::InputCases(Site)) {
        QTemporaryDir folder;
        QVERIFY(folder.isValid() && kelvara::fixtures::MakeInputFiles(folder.path()));
        const auto placed = [&folder](const QStringList &texts) {
            return kelvara::fixtures::Placed(texts, folder.path());
        };
        const QString previous = QDir::currentPath();
        // The inputs may hold relative paths, so the current folder is set before they are added
        // and put back directly afterwards.
        QVERIFY(QDir::setCurrent(placed({c.currentFolder}).first()));
        Window window;
        window.form.AddStartupArguments(placed(c.inputs));
        QDir::setCurrent(previous);

        QCOMPARE(window.Sources(), placed(c.sources));
        QList<JobKind> kinds;
        for (int row = 0; row < window.form.Jobs().RowCount(); ++row)
            kinds << window.form.Jobs().Kind(row);
        // Names the case on failure, because the slot's own name does not tell which entry of the
        // table went wrong.
        QVERIFY2(kinds == c.kinds, c.name);
        // A case marked as refused gives exactly one information box, any other none.
        QCOMPARE(window.dialogs.Texts(),
                 c.refused ? QStringList{"INFORMATION: " + RefusedUrl} : QStringList{});
    }
}

QTEST_MAIN(KelvaraFormTest)
#include "KelvaraFormTest.moc"
