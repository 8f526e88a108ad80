// The main window: the Open command repairs one archive and logs its
// entries; archives dropped onto the window are repaired one after another
// as if opened; Exit closes the window and so ends the program. Two check
// boxes, remembered between runs of the program, choose what --verify and
// --partial do on the command line. The repair runs on its own thread while
// the window stays responsive; closing the window during a run cancels it
// first.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "RepairWorker.h"

class QCheckBox;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QFileDialog;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class TObject;

namespace Ui {
class TForm1;
}

class TForm1 : public QWidget {
    Q_OBJECT

  public:
    explicit TForm1(QWidget* Parent = nullptr);
    ~TForm1() override;

    // The controls of Demo_Main.ui, bound by name when the window is built.
    QPushButton* Button1 = nullptr;        // Open
    QPushButton* Button2 = nullptr;        // Exit
    QPlainTextEdit* Memo1 = nullptr;       // the log
    QProgressBar* ProgressBar1 = nullptr;  // shown while a run takes long
    QCheckBox* CheckBox1 = nullptr;        // Check the data (--verify)
    QCheckBox* CheckBox2 = nullptr;        // Give back partial data (--partial)
    QFileDialog* OpenDialog1 = nullptr;

    // Entries reported good, and reported at all, in the current run.
    int64_t OkCount = 0;
    int64_t FileCount = 0;

    // Sender is not looked at.
    void Button1Click(QObject* Sender);
    void Button2Click(QObject* Sender);
    void FileFound(TObject* Sender, const std::string& Filename, bool FileInfoIsOK);

    // How the Open command asks for the input file (nothing when the user
    // cancels) and shows the text of a failure. They run OpenDialog1 and the
    // application's message box; tests answer them instead.
    std::function<std::optional<QString>()> ExecuteOpenDialog;
    std::function<void(const QString& Text)> ShowException;
    // The repair that the Open command runs on the run's thread: RepairFile;
    // tests wrap it to follow or hold a run.
    TRepairFunction RepairArchive;

  protected:
    void closeEvent(QCloseEvent* Event) override;
    void dragEnterEvent(QDragEnterEvent* Event) override;
    void dropEvent(QDropEvent* Event) override;

  private:
    std::optional<QString> RunOpenDialog();
    void HideDialogPopups();
    void BindCancelButton();
    void RememberChoices();
    bool OpenArchive(const QString& File);
    void RepairDropped(const QStringList& Files);
    bool Busy() const;
    TRunOutcome RunRepair(const std::string& InputPath, const std::string& OutputPath);
    void BeginRun(TRepairWorker& Run);
    void EndRun();
    void LogFoundEntries(TRepairWorker& Run);
    void ShowProgress();
    void AddLine(const std::string& Line);
    void AddLogBatch();

    std::unique_ptr<Ui::TForm1> FUi;
    QString FLastFile;
    TRepairWorker* FRun = nullptr;  // the run going on, if any
    bool FCloseAfterRun = false;
    bool FRepairingDropped = false;  // the runs of a drop go on
    QElapsedTimer FRunClock;
    QTimer* FProgressTimer = nullptr;
    QStringList FLogBatch;  // entry lines not yet in the log
};

// The program's one main window, set at start.
extern TForm1* Form1;
