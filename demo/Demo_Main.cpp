#include "Demo_Main.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCompleter>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <exception>

#include "EntryNameText.h"
#include "ExceptionDisplay.h"
#include "job/OutputName.h"
#include "job/Transcript.h"
#include "ui_Demo_Main.h"

TForm1* Form1 = nullptr;

namespace {

// A run that ends sooner shows no progress bar; the bar follows the scan
// at this pace.
constexpr int ProgressDelayMs = 500;
constexpr int ProgressIntervalMs = 100;

// Where the check boxes are remembered, in the application's settings.
const QString VerifyKey = QStringLiteral("options/verify");
const QString PartialKey = QStringLiteral("options/partial");

// The local files among what is dragged, in order.
QStringList LocalFiles(const QMimeData* Data) {
    QStringList Files;
    if (Data == nullptr || !Data->hasUrls()) {
        return Files;
    }
    for (const QUrl& Url : Data->urls()) {
        if (Url.isLocalFile()) {
            Files.append(Url.toLocalFile());
        }
    }
    return Files;
}

}  // namespace

TForm1::TForm1(QWidget* Parent) : QWidget(Parent), FUi(std::make_unique<Ui::TForm1>()) {
    FUi->setupUi(this);
    Button1 = FUi->Button1;
    Button2 = FUi->Button2;
    Memo1 = FUi->Memo1;
    ProgressBar1 = FUi->ProgressBar1;
    ProgressBar1->hide();
    CheckBox1 = FUi->CheckBox1;
    CheckBox2 = FUi->CheckBox2;
    RememberChoices();
    // Drops land on the window, not in the log, which would take text.
    setAcceptDrops(true);
    Memo1->setAcceptDrops(false);
    Memo1->viewport()->setAcceptDrops(false);
    // The window's outer position; the client size comes from the form.
    move(282, 203);

    OpenDialog1 = new QFileDialog(this);
    // Qt's own dialog on every desktop: it returns a typed name of a file
    // that does not exist, which native open dialogs refuse.
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog1->setFileMode(QFileDialog::AnyFile);
    // Qt reads the patterns from the last parentheses, separated by spaces;
    // with their details hidden the list shows the text before them.
    OpenDialog1->setOption(QFileDialog::HideNameFilterDetails);
    // A split archive opens from any of its volumes, so they can be picked too.
    OpenDialog1->setNameFilters(
        {"Zip files, Sfx files (*.zip; *.exe) (*.zip *.exe)",
         "Volumes of split archives (*.z[0-9][0-9] *.Z[0-9][0-9] *.[0-9][0-9][0-9])"});

    ExecuteOpenDialog = [this] { return RunOpenDialog(); };
    ShowException = [this](const QString& Text) { ShowExceptionBox(this, Text); };
    RepairArchive = [](const std::string& InputPath, const std::string& OutputPath,
                       const TOnFileFoundEvent& OnFileFound, const TRepairOptions& Options) {
        RepairFile(InputPath, OutputPath, OnFileFound, Options);
    };

    FProgressTimer = new QTimer(this);
    FProgressTimer->setInterval(ProgressIntervalMs);
    connect(FProgressTimer, &QTimer::timeout, this, [this] { ShowProgress(); });

    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(Button2); });
    BindCancelButton();
    Button1->setFocus();
}

TForm1::~TForm1() {
    if (Form1 == this) {
        Form1 = nullptr;
    }
}

// Esc presses the button that the form marks "cancel" while a button or a
// check box has the focus; the log keeps Esc for itself.
void TForm1::BindCancelButton() {
    QPushButton* Cancel = nullptr;
    for (QPushButton* Button : findChildren<QPushButton*>()) {
        if (Button->property("cancel").toBool()) {
            Cancel = Button;
        }
    }
    if (Cancel == nullptr) {
        return;
    }
    for (QAbstractButton* Button : findChildren<QAbstractButton*>()) {
        auto* Esc = new QShortcut(QKeySequence(Qt::Key_Escape), Button, nullptr, nullptr,
                                  Qt::WidgetShortcut);
        connect(Esc, &QShortcut::activated, Cancel, &QPushButton::click);
    }
}

// The check boxes start as the user last left them, and each change is
// kept at once (QSettings of the application).
void TForm1::RememberChoices() {
    const QSettings Settings;
    CheckBox1->setChecked(Settings.value(VerifyKey, false).toBool());
    CheckBox2->setChecked(Settings.value(PartialKey, false).toBool());
    connect(CheckBox1, &QCheckBox::toggled, this,
            [](bool Checked) { QSettings().setValue(VerifyKey, Checked); });
    connect(CheckBox2, &QCheckBox::toggled, this,
            [](bool Checked) { QSettings().setValue(PartialKey, Checked); });
}

std::optional<QString> TForm1::RunOpenDialog() {
    if (!FLastFile.isEmpty()) {
        OpenDialog1->selectFile(FLastFile);
    }
    const bool Accepted = OpenDialog1->exec() == QDialog::Accepted;
    // Enter in the name box can close the dialog while its completion list
    // is still up, which would stay drawn over the window and keep the
    // keyboard. Without a window manager nobody gives the focus back either.
    HideDialogPopups();
    activateWindow();
    Button1->setFocus();
    if (!Accepted || OpenDialog1->selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    FLastFile = OpenDialog1->selectedFiles().constFirst();
    return FLastFile;
}

void TForm1::HideDialogPopups() {
    const auto Edits = OpenDialog1->findChildren<QLineEdit*>();
    for (QLineEdit* Edit : Edits) {
        if (QCompleter* Completer = Edit->completer()) {
            Completer->popup()->hide();
        }
    }
}

void TForm1::Button1Click(QObject* /*Sender*/) {
    // Open is disabled during a run; a click already on its way is dropped.
    if (FRun != nullptr) {
        return;
    }
    const std::optional<QString> Chosen = ExecuteOpenDialog();
    if (!Chosen) {
        return;
    }
    Memo1->clear();
    OpenArchive(*Chosen);
}

// Repairs File into the name beside it and logs the run; false when the
// window closes or the run was cancelled, so that no further run starts.
bool TForm1::OpenArchive(const QString& File) {
    OkCount = 0;
    FileCount = 0;
    // A volume of a split archive opens its whole set, under the set's name.
    const TVolumeSet Set = FindVolumeSet(QFile::encodeName(File).toStdString());
    const std::string InputPath = Set.Name;
    const std::string OutputPath = FixedFileName(InputPath);
    for (const std::string& Line : OpeningLines(InputPath, OutputPath, VolumeLines(Set, false))) {
        AddLine(Line);
    }
    // The repair runs on its own thread; FileFound logs its entries as they
    // come. A failure ends the run there and is shown: it never leaves the
    // handler, since an exception must not pass through Qt's event loop.
    const TRunOutcome Outcome = RunRepair(InputPath, OutputPath);
    if (FCloseAfterRun) {
        close();
        return false;
    }
    if (Outcome.End == TRunOutcome::TEnd::Failed) {
        ShowException(QString::fromStdString(DisplayMessage(Outcome.Message)));
        return true;
    }
    if (Outcome.End == TRunOutcome::TEnd::Cancelled) {
        return false;
    }
    for (const TDroppedSummary::TGivenBack& Entry : Outcome.GivenBack) {
        AddLine(
            GivenBackLine(EntryNameText(Entry.Name).toStdString(), Entry, Outcome.PartialOutput));
    }
    for (const std::string& Line : ClosingLines(OkCount, FileCount)) {
        AddLine(Line);
    }
    return true;
}

// The dropped archives' runs follow one another in one log, an empty line
// between them.
void TForm1::RepairDropped(const QStringList& Files) {
    if (Busy()) {
        return;
    }
    FRepairingDropped = true;
    const auto Done = qScopeGuard([this] { FRepairingDropped = false; });
    Memo1->clear();
    for (qsizetype Index = 0; Index < Files.size(); ++Index) {
        if (Index > 0) {
            AddLine("");
        }
        if (!OpenArchive(Files[Index])) {
            return;
        }
    }
}

// Nothing is taken during a run, nor between the runs of a drop (while a
// failure's message box is up).
bool TForm1::Busy() const {
    return FRun != nullptr || FRepairingDropped;
}

void TForm1::dragEnterEvent(QDragEnterEvent* Event) {
    if (!Busy() && !LocalFiles(Event->mimeData()).isEmpty()) {
        Event->acceptProposedAction();
    }
}

// The runs start once the drop has returned to whoever dragged the files.
void TForm1::dropEvent(QDropEvent* Event) {
    const QStringList Files = LocalFiles(Event->mimeData());
    if (Busy() || Files.isEmpty()) {
        Event->ignore();
        return;
    }
    Event->acceptProposedAction();
    QTimer::singleShot(0, this, [this, Files] { RepairDropped(Files); });
}

void TForm1::Button2Click(QObject* /*Sender*/) {
    close();
}

// Called on the window's thread for each entry of a batch from the run; the
// batch's lines go into the log together.
void TForm1::FileFound(TObject* /*Sender*/, const std::string& Filename, bool FileInfoIsOK) {
    ++FileCount;
    if (FileInfoIsOK) {
        ++OkCount;
    }
    FLogBatch.append(
        QString::fromStdString(EntryLine(EntryNameText(Filename).toStdString(), FileInfoIsOK)));
}

// Closing the window during a run cancels the run; the Open command closes
// the window once the run has cleaned up its output.
void TForm1::closeEvent(QCloseEvent* Event) {
    if (FRun != nullptr) {
        FRun->Cancel();
        FCloseAfterRun = true;
        Event->ignore();
        return;
    }
    QWidget::closeEvent(Event);
}

// Runs the repair and handles the window's events until it has ended.
TRunOutcome TForm1::RunRepair(const std::string& InputPath, const std::string& OutputPath) {
    QEventLoop Loop;
    bool Finished = false;
    TRepairWorker Run;
    // Queued to Run itself, so that nothing of this run is delivered after it.
    connect(
        &Run, &TRepairWorker::EntriesFound, &Run, [this, &Run] { LogFoundEntries(Run); },
        Qt::QueuedConnection);
    connect(
        &Run, &TRepairWorker::Finished, &Run,
        [&] {
            Finished = true;
            Loop.quit();
        },
        Qt::QueuedConnection);
    BeginRun(Run);
    const auto Ended = qScopeGuard([this] { EndRun(); });
    try {
        Run.Start(RepairArchive, InputPath, OutputPath,
                  {CheckBox1->isChecked(), CheckBox2->isChecked()});
    } catch (const std::exception& Error) {
        return {TRunOutcome::TEnd::Failed, Error.what()};
    }
    Loop.exec();
    if (!Finished) {
        // The application is quitting: stop the run and wait for its cleanup.
        Run.Cancel();
        Run.Wait();
    }
    LogFoundEntries(Run);
    return Run.Outcome();
}

// During a run Open is disabled, the busy cursor shows, and the focus rests
// on Exit, where Esc cancels the run; Enter does not.
void TForm1::BeginRun(TRepairWorker& Run) {
    FRun = &Run;
    FCloseAfterRun = false;
    // A focused button that is marked default takes Enter, and gets that
    // mark on focus while it is an auto-default button.
    Button2->setAutoDefault(false);
    Button2->setDefault(false);
    if (focusWidget() == Button1 || focusWidget() == nullptr) {
        Button2->setFocus();
    }
    Button1->setEnabled(false);
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    FRunClock.start();
    FProgressTimer->start();
}

void TForm1::EndRun() {
    FProgressTimer->stop();
    ProgressBar1->hide();
    ProgressBar1->setValue(0);
    QGuiApplication::restoreOverrideCursor();
    Button2->setAutoDefault(true);
    Button1->setEnabled(true);
    if (focusWidget() == Button2) {
        Button1->setFocus();
    }
    FRun = nullptr;
}

void TForm1::LogFoundEntries(TRepairWorker& Run) {
    for (const auto& [Info, Filename] : Run.TakeEntries()) {
        FileFound(nullptr, Filename, Info.Kept());
    }
    AddLogBatch();
}

void TForm1::ShowProgress() {
    if (FRun == nullptr || FRunClock.elapsed() < ProgressDelayMs) {
        return;
    }
    ProgressBar1->setValue(FRun->Permille());
    ProgressBar1->show();
}

void TForm1::AddLine(const std::string& Line) {
    Memo1->appendPlainText(QString::fromStdString(Line));
}

// One append for the whole batch: line by line, a log of many thousand
// entries would take seconds.
void TForm1::AddLogBatch() {
    if (FLogBatch.isEmpty()) {
        return;
    }
    Memo1->appendPlainText(FLogBatch.join('\n'));
    FLogBatch.clear();
}
