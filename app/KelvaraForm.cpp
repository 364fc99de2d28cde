/*
 * Builds the main window and connects its commands to the job list and the batch driver. A command
 * asks for input through dialogs_, passes it to a list function and gives the result to
 * ShowCommandResult, which shows a message and selects a row. The driver receives the form as its
 * view and reports through the BatchView methods. Busy mode is held in the enabled state of the
 * controls, which SetControlsEnabled switches together. Events can arrive while a dialog is open
 * or PumpMessages runs, so handlers check the state again where it may have changed.
 */
#include "app/KelvaraForm.h"

#include "app/AppHelpers.h"
#include "app/DesktopNotice.h"
#include "app/JobListView.h"
#include "app/PanelStatusBar.h"
#include "app/Product.h"
#include "app/YouTubeDlg.h"
#include "batch/OutputFormats.h"
#include "encoder/ShippedFingerprint.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

// Resources of a static library are registered by hand, outside any namespace.
static void InitKelvaraResources() {
    Q_INIT_RESOURCE(kelvara);
}

namespace kelvara {

namespace {

constexpr QSize ToolButtonSize(93, 52);
constexpr QSize PictureSize(32, 32);
constexpr int SeparatorWidth = 8;
constexpr int StatusColumnWidth = 120;

QWidget *MakeSeparator() {
    auto *separator = new QFrame;
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Sunken);
    separator->setFixedSize(SeparatorWidth, ToolButtonSize.height());
    return separator;
}

} // namespace

TKelvaraForm::TKelvaraForm(const QString &siteBase, DialogHost *dialogs, QWidget *parent)
    : QMainWindow(parent), siteBase_(siteBase), dialogs_(dialogs) {
    // Has to come before the first SvgIcon call, since the pictures are read from these resources.
    InitKelvaraResources();
    // A host passed in stays the caller's and must outlive the form; ownDialogs_ is filled only
    // when there is none.
    if (!dialogs_) {
        ownDialogs_ = std::make_unique<DialogHost>();
        dialogs_ = ownDialogs_.get();
    }
    state_.ProgramFolder = CurrentProgramFolder();

    setObjectName("KelvaraForm");
    setWindowTitle(ProgramTitle);
    setWindowIcon(SvgIcon(":/icons/kelvara.svg", QSize(64, 64)));
    // Tahoma where it exists, else a face of about its width, so the captions fit their buttons.
    QFont narrow;
    narrow.setFamilies({"Tahoma", "Liberation Sans", "Arial", "DejaVu Sans Condensed"});
    narrow.setPointSize(8);
    setFont(narrow);

    BuildCoolBar();

    ListView = new JobListView;
    ListView->setObjectName("ListView");
    ListView->setAccessibleName("Job list");
    ListView->setModel(&jobs_);
    ListView->setColumnWidth(JobListModel::StatusColumn, StatusColumnWidth);
    auto *client = new QWidget(this);
    auto *rows = new QVBoxLayout(client);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    rows->addWidget(CoolBar);
    // The stretch of 1 gives the list all the height that the fixed cool bar leaves.
    rows->addWidget(ListView, 1);
    setCentralWidget(client);
    connect(ListView, &JobListView::FilesDropped, this, &TKelvaraForm::ListViewFilesDropped);
    connect(ListView, &JobListView::DeletePressed, this, &TKelvaraForm::ListViewDeletePressed);

    BuildStatusBar();
    resize(552, 386);

    // One dialog serves the whole life of the window, which deletes it as its child.
    youTubeDlg_ = new TYouTubeDlg(siteBase, this);
    // The driver comes last because it is handed the form as its view, and the view's methods use
    // widgets that the two Build functions create.
    driver_ =
        std::make_unique<BatchDriver>(*this, jobs_, state_, ShippedEncoderFingerprint(), siteBase);
    connect(driver_.get(), &BatchDriver::BatchEnded, this, [this](int converted, int failed) {
        if (!WindowInFront(*this))
            NotifyBatchEnded(converted, failed);
    });
}

// Runs while the driver and the widgets still exist: the members are destroyed after this body,
// and the child widgets after them. The override cursor belongs to the application, so one left in
// place would outlast the window.
TKelvaraForm::~TKelvaraForm() {
    Shutdown();
    if (waitCursorShown_)
        QApplication::restoreOverrideCursor();
}

// Needs ToolBar to exist already. Buttons appear from left to right in the order of the calls,
// each followed by a separator.
QToolButton *TKelvaraForm::AddCommand(const QString &caption, const QString &picture) {
    auto *button = new QToolButton(ToolBar);
    button->setText(caption);
    button->setAccessibleName(caption);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setIconSize(PictureSize);
    button->setIcon(SvgIcon(":/icons/" + picture + ".svg", PictureSize));
    button->setFixedSize(ToolButtonSize);
    button->setAutoRaise(true);
    ToolBar->addWidget(button);
    ToolBar->addWidget(MakeSeparator());
    return button;
}

void TKelvaraForm::BuildCoolBar() {
    // The cool bar's two bands: the command toolbar above the format panel.
    CoolBar = new QFrame;
    CoolBar->setObjectName("CoolBar");
    CoolBar->setFrameShape(QFrame::StyledPanel);
    // The parts add up to this: 52 for the toolbar, 42 for the format panel, and 2 each for the
    // top margin, the gap and the bottom margin.
    CoolBar->setFixedHeight(100);
    auto *bands = new QVBoxLayout(CoolBar);
    bands->setContentsMargins(2, 2, 2, 2);
    bands->setSpacing(2);

    ToolBar = new QToolBar("ToolBar", CoolBar);
    ToolBar->setObjectName("ToolBar");
    ToolBar->setMovable(false);
    ToolBar->setFloatable(false);
    ToolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    ToolBar->setMinimumHeight(52);
    ToolBar->layout()->setSpacing(0);
    ToolBar->layout()->setContentsMargins(0, 0, 0, 0);
    bands->addWidget(ToolBar);

    AddToolButton = AddCommand("Add FLV File", "add");
    AddToolButton->setObjectName("AddToolButton");
    YoutubeButton = AddCommand("Add YouTube URL", "youtube");
    YoutubeButton->setObjectName("YoutubeButton");
    DeleteToolButton = AddCommand("Delete", "delete");
    DeleteToolButton->setObjectName("DeleteToolButton");
    ConvertToolButton = AddCommand("Convert to MP4", "convert");
    ConvertToolButton->setObjectName("ConvertToolButton");
    connect(AddToolButton, &QToolButton::clicked, this, &TKelvaraForm::AddToolButtonClick);
    connect(YoutubeButton, &QToolButton::clicked, this, &TKelvaraForm::YoutubeButtonClick);
    connect(DeleteToolButton, &QToolButton::clicked, this, &TKelvaraForm::DeleteToolButtonClick);
    connect(ConvertToolButton, &QToolButton::clicked, this, &TKelvaraForm::ConvertToolButtonClick);

    Panel1 = new QWidget(CoolBar);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedHeight(42);
    Panel1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    bands->addWidget(Panel1);
    FormatRadioGroup = new QGroupBox("MP4 Format", Panel1);
    FormatRadioGroup->setObjectName("FormatRadioGroup");
    FormatRadioGroup->setAccessibleName("MP4 Format");
    FormatRadioGroup->setGeometry(4, 2, 529, 38);
    auto *items = new QHBoxLayout(FormatRadioGroup);
    items->setContentsMargins(8, 0, 8, 2);
    FormatButtons = new QButtonGroup(FormatRadioGroup);
    FormatButtons->setObjectName("FormatButtons");
    for (int format = 0; format < FormatCount; ++format) {
        auto *item = new QRadioButton(FormatLabel(format), FormatRadioGroup);
        item->setObjectName(QString("FormatItem%1").arg(format));
        item->setAccessibleName(FormatLabel(format));
        // The button's id is the format's index, which is what SelectedFormat hands back.
        FormatButtons->addButton(item, format);
        items->addWidget(item, 1);
    }
    // With nothing checked, checkedId would give -1. The group is exclusive, so once a button is
    // checked, a click can only move the choice.
    FormatButtons->button(0)->setChecked(true);
}

void TKelvaraForm::BuildStatusBar() {
    StatusBar = new PanelStatusBar(this);
    StatusBar->setObjectName("StatusBar");
    setStatusBar(StatusBar);

    ProgressBar = new QProgressBar;
    ProgressBar->setObjectName("ProgressBar");
    ProgressBar->setAccessibleName("Progress");
    ProgressBar->setRange(0, 100);
    ProgressBar->setTextVisible(false);
    ProgressBar->resize(236, 16);
    ProgressBar->hide();
    StatusBar->SetPanelControl(1, ProgressBar);

    WebPanel = new QToolButton;
    WebPanel->setObjectName("WebPanel");
    WebPanel->setText(ProductSiteName);
    WebPanel->setAccessibleName(ProductSiteName);
    WebPanel->setToolTip(ProductWebAddress);
    WebPanel->setAutoRaise(true);
    WebPanel->setCursor(Qt::PointingHandCursor);
    WebPanel->resize(140, 14);
    StatusBar->SetPanelControl(2, WebPanel);
    connect(WebPanel, &QToolButton::clicked, this, &TKelvaraForm::WebPanelClick);
}

// There is no separate busy flag: the Convert button's state is the flag. Disabling that button
// for some other reason would make the whole form count as busy.
bool TKelvaraForm::IsBusy() const {
    return !ConvertToolButton->isEnabled();
}

// Enters busy mode with false and leaves it with true. The job list and the web link are not in
// the set and stay usable during a batch.
void TKelvaraForm::SetControlsEnabled(bool enabled) {
    for (QWidget *control :
         {static_cast<QWidget *>(AddToolButton), static_cast<QWidget *>(DeleteToolButton),
          static_cast<QWidget *>(ConvertToolButton), static_cast<QWidget *>(YoutubeButton),
          static_cast<QWidget *>(FormatRadioGroup)})
        control->setEnabled(enabled);
    if (enabled) {
        // Override cursors form a stack. The flag makes repeated calls push and pop just one, so a
        // second call with the same value does no harm.
        if (waitCursorShown_) {
            QApplication::restoreOverrideCursor();
            waitCursorShown_ = false;
        }
        ProgressBar->hide();
        SetStatusText(QString());
    } else {
        if (!waitCursorShown_) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            waitCursorShown_ = true;
        }
        ProgressBar->show();
    }
}

void TKelvaraForm::SetStatusText(const QString &text) {
    StatusBar->StatusLabel()->setText(text);
}

void TKelvaraForm::SetProgress(int position) {
    ProgressBar->setValue(position);
}

void TKelvaraForm::SelectRow(int row, bool focusList) {
    // Lets callers pass -1, or a row that is gone, to mean that the selection stays as it is.
    if (row < 0 || row >= jobs_.RowCount())
        return;
    ListView->SelectOnly(row);
    if (focusList && !ListView->hasFocus())
        ListView->setFocus();
}

int TKelvaraForm::SelectedFormat() const {
    return FormatButtons->checkedId();
}

void TKelvaraForm::ShowMessage(const Message &message) {
    // Only an error carries its reason along as details; for other kinds the reason is not shown.
    if (message.Kind() == MessageKind::Error)
        ShowError(message.Text(), message.Reason);
    else
        ShowInformation(message.Text());
}

void TKelvaraForm::ShowError(const QString &text, const QString &details) {
    dialogs_->ShowMessage(this, QMessageBox::Critical, "ERROR", text, details);
}

void TKelvaraForm::ShowInformation(const QString &text) {
    dialogs_->ShowMessage(this, QMessageBox::Information, "INFORMATION", text, {});
}

bool TKelvaraForm::SelectOutputFolder(QString &folder) {
    return dialogs_->AskFolder(this, "Please select a output folder", folder);
}

// Handlers of this form can run inside this call, closeEvent among them. A caller must therefore
// expect the batch to have been stopped or shut down by the time it returns.
void TKelvaraForm::PumpMessages() {
    QCoreApplication::processEvents();
}

void TKelvaraForm::ShowCommandResult(const ListCommandResult &result) {
    // The message box is modal, so the row is selected only after the user has closed it. The
    // focus stays where it was.
    if (result.Information)
        ShowMessage(*result.Information);
    SelectRow(result.SelectRow, false);
}

void TKelvaraForm::AddToolButtonClick() {
    // A cancelled dialog passes an empty list on, with no check here.
    ShowCommandResult(AddLocalFiles(jobs_, state_, dialogs_->AskFlvFiles(this)));
}

void TKelvaraForm::YoutubeButtonClick() {
    // The dialog is reused, so the address from the last time is cleared first.
    youTubeDlg_->ClearAddress();
    if (dialogs_->AskYouTubeUrl(*youTubeDlg_))
        ShowCommandResult(AddYouTubePage(jobs_, youTubeDlg_->Address(), siteBase_));
}

void TKelvaraForm::DeleteToolButtonClick() {
    ShowCommandResult(DeleteJob(jobs_, ListView->SelectedRow()));
}

// A file manager may hand over a folder or a device as well: only files become rows here.
void TKelvaraForm::AddStartupArguments(const QStringList &arguments) {
    // Arguments are added one by one, and a message about one is closed before the next is added.
    for (const QString &argument : arguments)
        ShowCommandResult(AddInput(jobs_, state_, argument, siteBase_, NonFileInput::PassOver));
}

void TKelvaraForm::ConvertToolButtonClick() {
    driver_->ConvertToolButtonClick();
}

void TKelvaraForm::WebPanelClick() {
    QDesktopServices::openUrl(QUrl(ProductWebAddress));
}

void TKelvaraForm::ListViewFilesDropped(const QStringList &paths) {
    // The list still takes drops during a batch, when the Add button is disabled, so the busy
    // state is tested here.
    if (!IsBusy())
        ShowCommandResult(AddLocalFiles(jobs_, state_, paths));
}

void TKelvaraForm::ListViewDeletePressed() {
    // Calling the handler directly bypasses the button, so its disabled state has to be checked by
    // hand.
    if (DeleteToolButton->isEnabled())
        DeleteToolButtonClick();
}

void TKelvaraForm::closeEvent(QCloseEvent *event) {
    Shutdown();
    QMainWindow::closeEvent(event);
}

void TKelvaraForm::keyPressEvent(QKeyEvent *event) {
    // Escape with a modifier, or while no batch runs, is an ordinary key for the base class.
    if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier || !IsBusy()) {
        QMainWindow::keyPressEvent(event);
        return;
    }
    event->accept();
    // A further Escape while the question is open is swallowed, so questions do not pile up.
    if (askingToStop_)
        return;
    // The batch goes on while the question is open, and may end before it is answered.
    askingToStop_ = true;
    const bool stop = dialogs_->AskYesNo(this, "QUESTION", "Stop the conversion?");
    askingToStop_ = false;
    // All three are tested after the answer, since the dialog ran its own event loop: a Yes given
    // after the batch ended, or after the window was closed, does nothing.
    if (stop && !shutDown_ && IsBusy())
        driver_->StopConversion();
}

// Called on close and again by the destructor; the first call does the work. It needs driver_,
// which the constructor sets.
void TKelvaraForm::Shutdown() {
    if (shutDown_)
        return;
    // Set before the driver is called, so that a call arriving during its shutdown returns at
    // once.
    shutDown_ = true;
    driver_->Shutdown();
}

} // namespace kelvara
