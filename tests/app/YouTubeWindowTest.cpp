/*
 * Drives the real main window through converting a YouTube watch page, with a loopback site in
 * place of the public one and queued answers in place of dialogs. A test loads the site with a
 * page and a video, queues a URL, clicks the YouTube button to get a row, queues an output folder
 * and clicks Convert. Two of the tests use a video that the site holds back, and a short timer
 * acts as the user while the download waits. Afterwards they look at the row, the recorded
 * messages, the temporary and output folders and the child processes, so that leftovers show up as
 * failures.
 */
#include "AppTestHelpers.h"
#include "ScriptedDialogs.h"
#include "app/KelvaraForm.h"
#include "app/PanelStatusBar.h"
#include "fixtures/WatchSite.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

using apptest::Child;
using kelvara::TKelvaraForm;
using kelvara::fixtures::ScopedTempFolder;
using kelvara::fixtures::VideoMode;
using kelvara::fixtures::WatchSite;

namespace {

const QString ProgramDir = QStringLiteral(KELVARA_PROGRAM_DIR) + "/";
const QString Finished =
    "INFORMATION: Conversion successfully, output MP4 files save in the output folder.";
const std::string Id = "kelvaraDemo";
const std::string Token = "vjVQa1PpcFMfMzJhnZzZzbd1Sf8Kj";

// A window on the loopback site and the encoder beside the built program.
struct Window {
    explicit Window(const QString &siteBase) : form(siteBase, &dialogs) {
        // The encoder is looked for in the program folder, so this has to point at the build
        // folder before the first Convert.
        form.State().ProgramFolder = ProgramDir;
    }
    // Declared before the form, which is given its address: members are built in this order and
    // destroyed in reverse, so the dialogs outlive the form.
    ScriptedDialogs dialogs;
    TKelvaraForm form;
};

// A shown window with one watch-page row whose video the site holds back, so that a batch,
// once started, waits in the download.
struct HeldBackDownload {
    explicit HeldBackDownload(const std::string &video) : window(site.Base()) {
        site.SetPage(Id, WatchSite::PassOnePage(Id, Token, "Harbour at dawn"));
        site.SetVideo(video, VideoMode::Silent);
    }

    // Adds the row and queues the output folder; false when the window cannot be shown.
    bool AddRow() {
        if (!out.isValid())
            return false;
        window.form.show();
        if (!QTest::qWaitForWindowExposed(&window.form))
            return false;
        // The URL must be queued before the click, because an empty queue answers as Cancel and no
        // row would be added. The folder can follow later, since the picker is opened by Convert.
        window.dialogs.urls << site.Base() + "/watch?v=" + QString::fromStdString(Id);
        Child<QToolButton>(window.form, "YoutubeButton")->click();
        window.dialogs.folders << out.path();
        return true;
    }

    // The window's constructor argument comes from the site, so the site has to be declared, and
    // thus built, first.
    WatchSite site;
    QTemporaryDir out;
    ScopedTempFolder temp; // after `out`, which belongs in the real temporary folder
    Window window;
};

} // namespace

class YouTubeWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void convertsAWatchPageRow();
    void closingDuringADownloadEndsAtOnce();
    void escapeYesDuringADownloadAbortsIt();

private:
    QTemporaryDir media_;
    std::string video_;
};

// Qt Test runs this before the other slots and skips them when it fails. The clip is kept in
// memory as the bytes that the site serves.
void YouTubeWindowTest::initTestCase() {
    if (!QFileInfo(ProgramDir + "vostrel.dll").isExecutable())
        QFAIL("vostrel.dll is not built beside the program");
    if (!apptest::HaveFfmpeg())
        QFAIL("the ffmpeg command is needed to make the test media");
    QVERIFY(media_.isValid());
    const QString clip = media_.filePath("clip.flv");
    QVERIFY(apptest::MakeFlv(clip, 2));
    QFile file(clip);
    QVERIFY(file.open(QIODevice::ReadOnly));
    video_ = file.readAll().toStdString();
}

void YouTubeWindowTest::convertsAWatchPageRow() {
    WatchSite site;
    site.SetPage(Id, WatchSite::PassOnePage(Id, Token, "Harbour at dawn"));
    site.SetVideo(video_);
    QTemporaryDir out;
    QVERIFY(out.isValid());
    ScopedTempFolder temp; // after `out`, which belongs in the real temporary folder

    Window window(site.Base());
    TKelvaraForm &form = window.form;
    // The spaces around the address are deliberate: the typed text still has to yield one
    // watch-page row.
    window.dialogs.urls << "  " + site.Base() + "/watch?v=" + QString::fromStdString(Id) + " ";
    Child<QToolButton>(form, "YoutubeButton")->click();
    QCOMPARE(form.Jobs().RowCount(), 1);
    QCOMPARE(form.Jobs().Kind(0), kelvara::JobKind::YouTubePage);

    window.dialogs.folders << out.path();
    Child<QToolButton>(form, "ConvertToolButton")->click();
    // Both conditions are needed, because the closing message is shown while the batch still
    // counts as busy.
    QTRY_VERIFY_WITH_TIMEOUT(!window.dialogs.messages.isEmpty() && !form.IsBusy(), 120000);
    const QStringList texts = window.dialogs.Texts();
    QCOMPARE(texts, QStringList{Finished});

    const QString output = form.Jobs().Output(0);
    QCOMPARE(QFileInfo(output).absolutePath(), out.path());
    QVERIFY(output.endsWith(".mp4"));
    QVERIFY(QFileInfo(output).size() > 0);
    QCOMPARE(site.VideoRequests(), 1);
    // An empty temporary folder shows that the downloaded video was removed after the conversion.
    QCOMPARE(temp.Entries(), QStringList{});
    QVERIFY(apptest::ChildProcesses().isEmpty());
}

void YouTubeWindowTest::closingDuringADownloadEndsAtOnce() {
    HeldBackDownload download(video_);
    QVERIFY(download.AddRow());
    WatchSite &site = download.site;
    QTemporaryDir &out = download.out;
    ScopedTempFolder &temp = download.temp;
    Window &window = download.window;
    TKelvaraForm &form = window.form;

    // The user closes the window while the site keeps the video back.
    bool closedWhileDownloading = false;
    QString status;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        // Without a video request the download has not begun, and once the form is hidden the
        // close has been done, so later ticks leave the captured values alone.
        if (site.VideoRequests() == 0 || !form.isVisible())
            return;
        status = Child<kelvara::PanelStatusBar>(form, "StatusBar")->StatusLabel()->text();
        closedWhileDownloading = form.IsBusy();
        form.close();
    });
    watch.start(5);
    Child<QToolButton>(form, "ConvertToolButton")->click();
    // The timer stops as soon as the click returns. The close must therefore happen inside the
    // click, from the events handled while the download waits.
    watch.stop();

    QVERIFY2(closedWhileDownloading, qPrintable(status));
    QVERIFY(!form.isVisible());
    QCOMPARE(window.dialogs.Texts(), QStringList{});
    QCOMPARE(temp.Entries(), QStringList{});
    QCOMPARE(QDir(out.path()).entryList(QDir::Files), QStringList{});
    QVERIFY(apptest::ChildProcesses().isEmpty());
}

void YouTubeWindowTest::escapeYesDuringADownloadAbortsIt() {
    HeldBackDownload download(video_);
    QVERIFY(download.AddRow());
    WatchSite &site = download.site;
    QTemporaryDir &out = download.out;
    ScopedTempFolder &temp = download.temp;
    Window &window = download.window;
    TKelvaraForm &form = window.form;
    // Queued ahead, because an empty queue would answer the question with No.
    window.dialogs.answers << true;

    // The user presses Escape while the site keeps the video back.
    bool pressedWhileDownloading = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        // A recorded question means that Escape has already been pressed, so the key is not sent
        // again.
        if (site.VideoRequests() == 0 || !window.dialogs.questions.isEmpty())
            return;
        pressedWhileDownloading = form.IsBusy();
        QTest::keyClick(&form, Qt::Key_Escape);
    });
    watch.start(5);
    Child<QToolButton>(form, "ConvertToolButton")->click();
    // Unlike closing the window, aborting is given time after the click to bring the form back to
    // idle.
    QTRY_VERIFY_WITH_TIMEOUT(!form.IsBusy(), 30000);
    watch.stop();

    QVERIFY(pressedWhileDownloading);
    QCOMPARE(window.dialogs.questions, QStringList{"QUESTION: Stop the conversion?"});
    QVERIFY(form.isVisible());
    QCOMPARE(window.dialogs.Texts(), QStringList{});
    QCOMPARE(form.Jobs().RowCount(), 1);
    QCOMPARE(form.Jobs().Output(0), QString());
    QCOMPARE(temp.Entries(), QStringList{});
    QCOMPARE(QDir(out.path()).entryList(QDir::Files), QStringList{});
    QVERIFY(apptest::ChildProcesses().isEmpty());
    // A null override cursor means that no busy cursor is left behind.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

QTEST_MAIN(YouTubeWindowTest)
#include "YouTubeWindowTest.moc"
