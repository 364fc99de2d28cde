/*
 * Drives the real window through whole conversions, using the encoder in the program folder and
 * FLV clips that initTestCase makes once with ffmpeg. Each conversion test builds a Window, queues
 * the answers its dialogs will give, clicks the tool buttons and lets the event loop run until the
 * batch has reached the wanted point. The outcome is then read from the recorded messages, the job
 * rows, a fresh output folder and this process's children. An answer has to be queued before the
 * click or key press that asks for it.
 */
#include "AppTestHelpers.h"
#include "ScriptedDialogs.h"
#include "app/JobListView.h"
#include "app/KelvaraForm.h"
#include "app/PanelStatusBar.h"
#include "batch/OutputFormats.h"
#include "encoder/EncoderProcess.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using apptest::Child;
using kelvara::JobListModel;
using kelvara::TKelvaraForm;

namespace {

const QString ProgramDir = QStringLiteral(KELVARA_PROGRAM_DIR) + "/";
const QString Finished =
    "INFORMATION: Conversion successfully, output MP4 files save in the output folder.";

// A window run on the encoder beside the built program, with dialogs answered by the test.
struct Window {
    // Declared before form, which holds a pointer to it, so that it is built first and destroyed
    // last.
    ScriptedDialogs dialogs;
    TKelvaraForm form{kelvara::VideoSiteBase, &dialogs};
    Window() { form.State().ProgramFolder = ProgramDir; }

    // Shows the window, adds `files` with Add FLV File and converts them into `folder`.
    bool StartBatch(const QStringList &files, const QString &folder) {
        form.show();
        // The window has to be on screen before the batch starts, because a test later asks
        // whether the progress bar is visible, and a child of an unshown window never is.
        if (!QTest::qWaitForWindowExposed(&form))
            return false;
        dialogs.files << files;
        Child<QToolButton>(form, "AddToolButton")->click();
        dialogs.folders << folder;
        Child<QToolButton>(form, "ConvertToolButton")->click();
        // True means only that the window was shown and the buttons were clicked. Whether a batch
        // really started is for the caller to check with IsBusy or the recorded messages.
        return true;
    }

    // The Status cell of `row`, as a screen reader reads it.
    QString Status(int row, QAccessible::Text text = QAccessible::Name) {
        return apptest::AccessibleCell(Child<kelvara::JobListView>(form, "ListView"), row,
                                       JobListModel::StatusColumn, text);
    }
};

} // namespace

class BatchWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this slot before the others and runs none of them if it fails, so the tests can
    // rely on the encoder and the three clips.
    void initTestCase();
    void convertsTwoLocalFiles();
    void closingDuringAConversionLeavesNothingBehind();
    void escapeYesStopsTheBatchAndKeepsWhatIsDone();
    void escapeNoLetsTheBatchGoOn();
    void aFailedRowSaysWhyInItsBoxAndItsStatus();

private:
    QTemporaryDir media_;
    QString shortA_, shortB_, long_;
};

void BatchWindowTest::initTestCase() {
    if (!QFileInfo(ProgramDir + "vostrel.dll").isExecutable())
        QFAIL("vostrel.dll is not built beside the program");
    if (!apptest::HaveFfmpeg())
        QFAIL("the ffmpeg command is needed to make the test media");
    QVERIFY(media_.isValid());
    // The blank in this name takes a path with a space through the whole conversion, from the list
    // to the output file.
    shortA_ = media_.filePath("first clip.flv");
    shortB_ = media_.filePath("second.flv");
    long_ = media_.filePath("long.flv");
    QVERIFY(apptest::MakeFlv(shortA_, 2));
    QVERIFY(apptest::MakeFlv(shortB_, 1));
    // Long enough to be still converting when a test closes the window or presses Esc; the two
    // short clips are for batches that run to their end.
    QVERIFY(apptest::MakeFlv(long_, 120, "640x480"));
}

void BatchWindowTest::convertsTwoLocalFiles() {
    QTemporaryDir out;
    QVERIFY(out.isValid());
    Window window;
    TKelvaraForm &form = window.form;
    QVERIFY(window.StartBatch({shortA_, shortB_}, out.path()));
    // The folder picker was asked once and started in the folder of the added clips, because
    // adding files moves the output folder there.
    QCOMPARE(window.dialogs.folderStarts, QStringList{media_.path()});
    if (!window.dialogs.messages.isEmpty())
        QFAIL(qPrintable(window.dialogs.Texts().join('\n')));
    // The first job has started: the window is busy as the user sees it.
    QVERIFY(form.IsBusy());
    QCOMPARE(Child<kelvara::PanelStatusBar>(form, "StatusBar")->StatusLabel()->text(),
             QString("Converting"));
    QVERIFY(Child<QProgressBar>(form, "ProgressBar")->isVisible());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);

    // Waits for both conditions, since the closing message and the return to idle are separate
    // events; the limit is 120000 ms, two minutes.
    QTRY_VERIFY_WITH_TIMEOUT(!window.dialogs.messages.isEmpty() && !form.IsBusy(), 120000);
    const QStringList texts = window.dialogs.Texts();
    QCOMPARE(texts, QStringList{Finished});

    const QStringList expected = {out.filePath("first clip.mp4"), out.filePath("second.mp4")};
    for (int row = 0; row < 2; ++row) {
        QCOMPARE(form.Jobs().Output(row), expected[row]);
        QVERIFY(QFileInfo(expected[row]).size() > 0);
    }
    // Exactly two files also means that no partial file was left beside the finished ones.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files).size(), 2);
    QCOMPARE(form.State().CurrentIndex, -1);
    QVERIFY(Child<QProgressBar>(form, "ProgressBar")->isHidden());
    QCOMPARE(Child<kelvara::PanelStatusBar>(form, "StatusBar")->StatusLabel()->text(), QString());
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    // Zombies count as children here, so an empty list shows that the encoders were waited for and
    // not merely ended.
    QVERIFY(apptest::ChildProcesses().isEmpty());
}

void BatchWindowTest::closingDuringAConversionLeavesNothingBehind() {
    QTemporaryDir out;
    QVERIFY(out.isValid());
    {
        // The inner block destroys the window before the last checks, which look at what remains
        // once it is gone.
        Window window;
        TKelvaraForm &form = window.form;
        QVERIFY(window.StartBatch({long_, shortA_}, out.path()));
        QVERIFY(form.IsBusy());
        // The encoder, and the one started ahead for the second row where one is.
        const int encoders = kelvara::EncoderProcess().StartsSpares() ? 2 : 1;
        QCOMPARE(apptest::ChildProcesses().size(), encoders);
        // Let the encoder write part of its output (into its partial file) before the window
        // closes.
        const auto partials = [&out] {
            return QDir(out.path()).entryInfoList({"long.mp4.vostrel-*.part"}, QDir::Files);
        };
        // One partial file with bytes in it proves that the encoder is in the middle of writing,
        // so the close below interrupts real work.
        QTRY_VERIFY_WITH_TIMEOUT(partials().size() == 1 && partials()[0].size() > 0, 60000);
        QCOMPARE(form.State().CurrentIndex, 0);
        QCOMPARE(apptest::ChildProcesses().size(), encoders);
        QVERIFY(window.dialogs.messages.isEmpty());

        // No answer is queued and no event loop runs between this line and the next check, so
        // close() itself has to end the encoders and wait for them without asking a question.
        QVERIFY(form.close());
        QVERIFY(apptest::ChildProcesses().isEmpty());
        QVERIFY(window.dialogs.messages.isEmpty());
    }
    // The list takes in partial files too, so the one seen above must have been removed.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files), QStringList{});
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void BatchWindowTest::escapeYesStopsTheBatchAndKeepsWhatIsDone() {
    QTemporaryDir out;
    QVERIFY(out.isValid());
    Window window;
    TKelvaraForm &form = window.form;
    Child<QButtonGroup>(form, "FormatButtons")->button(3)->click(); // MOV
    QVERIFY(window.StartBatch({shortA_, long_}, out.path()));
    // The second row is at work once its encoder has written into its partial file.
    const auto partials = [&out] {
        return QDir(out.path()).entryInfoList({"long.mov.vostrel-*.part"}, QDir::Files);
    };
    QTRY_VERIFY_WITH_TIMEOUT(partials().size() == 1 && partials()[0].size() > 0, 60000);
    // The first row is finished and the second is running, so the stop below has both a result to
    // keep and one to discard.
    QCOMPARE(form.State().CurrentIndex, 1);
    QCOMPARE(form.Jobs().Output(0), out.filePath("first clip.mov"));

    window.dialogs.answers << true;
    // Here Esc goes to the list, in escapeNoLetsTheBatchGoOn to the window itself; both have to
    // lead to the same question.
    QTest::keyClick(Child<kelvara::JobListView>(form, "ListView"), Qt::Key_Escape);
    QCOMPARE(window.dialogs.questions, QStringList{"QUESTION: Stop the conversion?"});
    // Nothing waits between the key press and these checks: by the time the key is handled, the
    // encoders are gone and the window is idle.
    QVERIFY(!form.IsBusy());
    QVERIFY(apptest::ChildProcesses().isEmpty());
    QCOMPARE(window.dialogs.Texts(), QStringList{});
    QCOMPARE(form.Jobs().RowCount(), 2);
    QCOMPARE(form.Jobs().Output(0), out.filePath("first clip.mov"));
    QCOMPARE(form.Jobs().Output(1), QString());
    QCOMPARE(window.Status(0), QString("Done"));
    QCOMPARE(window.Status(1), QString("Stopped"));
    QCOMPARE(QDir(out.path()).entryList(QDir::Files), QStringList{"first clip.mov"});
    QCOMPARE(form.SelectedFormat(), 3);
    QVERIFY(Child<QProgressBar>(form, "ProgressBar")->isHidden());
    QCOMPARE(Child<kelvara::PanelStatusBar>(form, "StatusBar")->StatusLabel()->text(), QString());
    QCOMPARE(QApplication::overrideCursor(), nullptr);

    // Stopped, the window converts again as from the start, the Status column cleared.
    window.dialogs.folders << out.path();
    Child<QToolButton>(form, "ConvertToolButton")->click();
    // Read straight after the click: "Done" and "Stopped" from the first run have already given
    // way to the states of a new batch.
    QCOMPARE(window.Status(0), QString("Converting 0 %"));
    QCOMPARE(window.Status(1), QString("Waiting"));
    QTRY_VERIFY_WITH_TIMEOUT(!form.IsBusy() && !window.dialogs.messages.isEmpty(), 120000);
    QCOMPARE(window.dialogs.Texts(), QStringList{Finished});
    // The first run's "first clip.mov" is still in the folder, so the second run takes a numbered
    // name and does not overwrite it.
    QCOMPARE(form.Jobs().Output(0), out.filePath("first clip(1).mov"));
}

void BatchWindowTest::escapeNoLetsTheBatchGoOn() {
    QTemporaryDir out;
    QVERIFY(out.isValid());
    Window window;
    TKelvaraForm &form = window.form;
    QVERIFY(window.StartBatch({shortA_, shortB_}, out.path()));
    QVERIFY(form.IsBusy());
    window.dialogs.answers << false;
    QTest::keyClick(&form, Qt::Key_Escape);
    QCOMPARE(window.dialogs.questions, QStringList{"QUESTION: Stop the conversion?"});
    QVERIFY(form.IsBusy());

    QTRY_VERIFY_WITH_TIMEOUT(!form.IsBusy() && !window.dialogs.messages.isEmpty(), 120000);
    QCOMPARE(window.dialogs.Texts(), QStringList{Finished});
    // The name has no number, which shows that the batch went on and was not started a second
    // time.
    QCOMPARE(form.Jobs().Output(0), out.filePath("first clip.mp4"));
    QCOMPARE(form.Jobs().Output(1), out.filePath("second.mp4"));
}

// A real conversion that fails: the box keeps its exact text and tells the encoder's reason
// behind its details; the Status column says "Failed" with the same reason as its tip.
void BatchWindowTest::aFailedRowSaysWhyInItsBoxAndItsStatus() {
    QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString corrupt = out.filePath("corrupt.flv");
    QFile file(corrupt);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The content starts with the letters of an FLV file but goes on as plain text, so the row is
    // accepted into the list and fails only in the encoder.
    QVERIFY(file.write("FLV\x01\x05 this is no video at all") > 0);
    file.close();
    Window window;
    TKelvaraForm &form = window.form;
    QCOMPARE(form.Jobs().columnCount(), 3);
    QVERIFY(window.StartBatch({shortB_, corrupt}, out.path()));
    QTRY_VERIFY_WITH_TIMEOUT(!form.IsBusy(), 120000);

    // The failing row is the last one, and no success message follows its error.
    // DesktopIntegrationTest puts the failing row first and gets both messages.
    QCOMPARE(window.dialogs.Texts(), QStringList{"ERROR: Can't convert \"" + corrupt + "\"."});
    const QString reason = window.dialogs.messages[0].details;
    QVERIFY2(reason.startsWith("vostrel: "), qPrintable(reason));
    // The reason has to be a single line, as the same text serves as the details of the box, the
    // tool tip and the accessible description.
    QVERIFY(!reason.contains('\n'));
    QCOMPARE(window.Status(0), QString("Done"));
    QCOMPARE(window.Status(1), QString("Failed"));
    QCOMPARE(window.Status(1, QAccessible::Description), reason);
    QCOMPARE(form.Jobs()
                 .data(form.Jobs().index(1, JobListModel::StatusColumn), Qt::ToolTipRole)
                 .toString(),
             reason);
    // Filtered to MP4 files because corrupt.flv itself lies in the output folder.
    QCOMPARE(QDir(out.path()).entryList({"*.mp4"}, QDir::Files), QStringList{"second.mp4"});
}

QTEST_MAIN(BatchWindowTest)
#include "BatchWindowTest.moc"
