#include "Demo_Main.h"

#include <QFile>
#include <QFileDialog>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <exception>

#include "EntryNameText.h"
#include "ExceptionDisplay.h"
#include "RepairJob.h"
#include "ui_Demo_Main.h"

TForm1* Form1 = nullptr;

TForm1::TForm1(QWidget* Parent) : QWidget(Parent), FUi(std::make_unique<Ui::TForm1>()) {
    FUi->setupUi(this);
    Button1 = FUi->Button1;
    Button2 = FUi->Button2;
    Memo1 = FUi->Memo1;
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
    OpenDialog1->setNameFilters({"Zip files, Sfx files (*.zip; *.exe) (*.zip *.exe)"});

    ExecuteOpenDialog = [this] { return RunOpenDialog(); };
    ShowException = [this](const QString& Text) { ShowExceptionBox(this, Text); };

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

// Esc presses the button that the form marks "cancel" while either button
// has the focus; the log keeps Esc for itself.
void TForm1::BindCancelButton() {
    QPushButton* Cancel = nullptr;
    const auto Buttons = findChildren<QPushButton*>();
    for (QPushButton* Button : Buttons) {
        if (Button->property("cancel").toBool()) {
            Cancel = Button;
        }
    }
    if (Cancel == nullptr) {
        return;
    }
    for (QPushButton* Button : Buttons) {
        auto* Esc = new QShortcut(QKeySequence(Qt::Key_Escape), Button, nullptr, nullptr,
                                  Qt::WidgetShortcut);
        connect(Esc, &QShortcut::activated, Cancel, &QPushButton::click);
    }
}

std::optional<QString> TForm1::RunOpenDialog() {
    if (!FLastFile.isEmpty()) {
        OpenDialog1->selectFile(FLastFile);
    }
    if (OpenDialog1->exec() != QDialog::Accepted || OpenDialog1->selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    FLastFile = OpenDialog1->selectedFiles().constFirst();
    return FLastFile;
}

void TForm1::Button1Click(QObject* /*Sender*/) {
    const std::optional<QString> Chosen = ExecuteOpenDialog();
    if (!Chosen) {
        return;
    }
    OkCount = 0;
    FileCount = 0;
    const std::string InputPath = QFile::encodeName(*Chosen).toStdString();
    const std::string OutputPath = FixedFileName(InputPath);
    Memo1->clear();
    AddLine(BrokenFileLine(InputPath));
    AddLine(FixedFileLine(OutputPath));
    AddLine("");
    // A failure ends the run here and is shown; it never leaves the click
    // handler, since an exception must not pass through Qt's event loop.
    try {
        RepairFile(InputPath, OutputPath,
                   [this](TObject* Sender, const std::string& Filename, bool FileInfoIsOK) {
                       FileFound(Sender, Filename, FileInfoIsOK);
                   });
    } catch (const Exception& Error) {
        ShowException(QString::fromStdString(DisplayMessage(Error.Message())));
        return;
    } catch (const std::exception& Error) {
        ShowException(QString::fromStdString(DisplayMessage(Error.what())));
        return;
    }
    AddLine("");
    AddLine(SummaryLine(OkCount, FileCount));
}

void TForm1::Button2Click(QObject* /*Sender*/) {
    close();
}

void TForm1::FileFound(TObject* /*Sender*/, const std::string& Filename, bool FileInfoIsOK) {
    ++FileCount;
    if (FileInfoIsOK) {
        ++OkCount;
    }
    AddLine(EntryLine(EntryNameText(Filename).toStdString(), FileInfoIsOK));
}

void TForm1::AddLine(const std::string& Line) {
    Memo1->appendPlainText(QString::fromStdString(Line));
}
