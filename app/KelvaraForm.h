#pragma once

#include "app/DialogHost.h"
#include "batch/BatchDriver.h"
#include "batch/BatchState.h"
#include "batch/BatchView.h"
#include "batch/JobListCommands.h"
#include "batch/JobListModel.h"
#include "youtube/WatchPageScanner.h"

#include <QMainWindow>
#include <memory>

class QButtonGroup;
class QFrame;
class QGroupBox;
class QProgressBar;
class QRadioButton;
class QToolBar;
class QToolButton;

namespace kelvara {

class JobListView;
class PanelStatusBar;
class TYouTubeDlg;

// The main window: the toolbar commands, the format choice, the job list and the status bar.
// It owns the batch state, the job list and the batch driver, and is the batch's view. Its
// commands ask for their input, call the rules of the batch and show the outcome. The widgets
// are its own; each has an object name by which tests find it.
class TKelvaraForm : public QMainWindow, public BatchView {
    Q_OBJECT
public:
    // `siteBase` is the video site whose watch pages are accepted and fetched; `dialogs`
    // answers every modal dialog (the real dialogs when null).
    explicit TKelvaraForm(const QString &siteBase = VideoSiteBase, DialogHost *dialogs = nullptr,
                          QWidget *parent = nullptr);
    ~TKelvaraForm() override;

    BatchState &State() { return state_; }
    JobListModel &Jobs() { return jobs_; }
    TYouTubeDlg &YouTubeDlg() { return *youTubeDlg_; }

    // BatchView
    bool IsBusy() const override;
    void SetControlsEnabled(bool enabled) override;
    void SetStatusText(const QString &text) override;
    void SetProgress(int position) override;
    void SelectRow(int row, bool focusList) override;
    int SelectedFormat() const override;
    void ShowMessage(const Message &message) override;
    bool SelectOutputFolder(QString &folder) override;
    void PumpMessages() override;

    // The error box (caption "ERROR") and the information box (caption "INFORMATION");
    // `details` shows behind the box's button for them, when there are any.
    void ShowError(const QString &text, const QString &details = {});
    void ShowInformation(const QString &text);

    void AddToolButtonClick();
    void YoutubeButtonClick();
    void DeleteToolButtonClick();
    void ConvertToolButtonClick();
    void WebPanelClick();
    void ListViewFilesDropped(const QStringList &paths);
    void ListViewDeletePressed();

    // The program's arguments: files are added as Add FLV File adds them (what is not a file
    // is passed over), addresses as Add YouTube URL adds them.
    void AddStartupArguments(const QStringList &arguments);

protected:
    void closeEvent(QCloseEvent *event) override;
    // Escape in busy mode offers to stop the batch.
    void keyPressEvent(QKeyEvent *event) override;

private:
    QToolButton *AddCommand(const QString &caption, const QString &picture);
    void BuildCoolBar();
    void BuildStatusBar();
    void ShowCommandResult(const ListCommandResult &result);
    void Shutdown();

    QFrame *CoolBar;
    QToolBar *ToolBar;
    QToolButton *AddToolButton;
    QToolButton *YoutubeButton;
    QToolButton *DeleteToolButton;
    QToolButton *ConvertToolButton;
    QWidget *Panel1;
    QGroupBox *FormatRadioGroup;
    QButtonGroup *FormatButtons;
    JobListView *ListView;
    PanelStatusBar *StatusBar;
    QProgressBar *ProgressBar;
    QToolButton *WebPanel;

    QString siteBase_;
    BatchState state_;
    JobListModel jobs_;
    std::unique_ptr<DialogHost> ownDialogs_;
    DialogHost *dialogs_;
    TYouTubeDlg *youTubeDlg_ = nullptr;
    std::unique_ptr<BatchDriver> driver_;
    bool waitCursorShown_ = false;
    bool shutDown_ = false;
    bool askingToStop_ = false;
};

} // namespace kelvara
