// The main window: the Open command repairs one archive and logs its
// entries; Exit closes the window and so ends the program.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QFileDialog;
class QPlainTextEdit;
class QPushButton;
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
    QPushButton* Button1 = nullptr;   // Open
    QPushButton* Button2 = nullptr;   // Exit
    QPlainTextEdit* Memo1 = nullptr;  // the log
    QFileDialog* OpenDialog1 = nullptr;

    // Entries reported good, and reported at all, in the current run.
    int32_t OkCount = 0;
    int32_t FileCount = 0;

    // Sender is not looked at.
    void Button1Click(QObject* Sender);
    void Button2Click(QObject* Sender);
    void FileFound(TObject* Sender, const std::string& Filename, bool FileInfoIsOK);

    // How the Open command asks for the input file (nothing when the user
    // cancels) and shows the text of a failure. They run OpenDialog1 and the
    // application's message box; tests answer them instead.
    std::function<std::optional<QString>()> ExecuteOpenDialog;
    std::function<void(const QString& Text)> ShowException;

  private:
    std::optional<QString> RunOpenDialog();
    void BindCancelButton();
    void AddLine(const std::string& Line);

    std::unique_ptr<Ui::TForm1> FUi;
    QString FLastFile;
};

// The program's one main window, set at start.
extern TForm1* Form1;
