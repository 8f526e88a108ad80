// Drives the real main window: clicks and keys through QTest, the file dialog
// and the failure display answered by the test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Demo_Main.h"
#include "TempDir.h"
#include "WindowDriver.h"
#include "ZipBuilder.h"
#include "job/OutputName.h"

namespace {

namespace fs = std::filesystem;
using namespace WindowDriver;

constexpr auto WriteFile = &TTempDir::WriteFile;
constexpr auto ReadFile = &TTempDir::ReadFile;

// Good entries with UTF-8 and code page 437 names, one whose name length is
// zero, and one cut off in its data; no central directory.
std::string DamagedArchive() {
    return ZipTest::Archive({{.Name = "good.txt"},
                             {.Name = "caf\xC3\xA9.txt"},
                             {.Name = "\x80"
                                      "ber.txt"},
                             {.Name = ""},
                             {.Name = "cut.log", .CompressedSize = 4000}},
                            false);
}

const std::vector<std::string> DamagedArchiveEntryLines = {
    "good.txt\t seems to be OK", "café.txt\t seems to be OK", "Çber.txt\t seems to be OK",
    "??filename??\t is corrupted", "cut.log\t is corrupted"};

class Window : public testing::Test {
  protected:
    void SetUp() override {
        Dir = Temp.Path();
        Form.ExecuteOpenDialog = [this]() -> std::optional<QString> {
            ++DialogCalls;
            if (Answers.empty()) {
                return std::nullopt;
            }
            std::optional<QString> Answer = Answers.front();
            Answers.pop_front();
            return Answer;
        };
        Form.ShowException = [this](const QString& Text) { Shown.push_back(Text.toStdString()); };
    }

    // Clicks Open with the dialog answering Path (or cancelling).
    void Open(const std::optional<fs::path>& Path) {
        Answers.push_back(Path ? std::optional(QString::fromStdString(Path->string()))
                               : std::nullopt);
        QTest::mouseClick(Form.Button1, Qt::LeftButton);
    }

    std::vector<std::string> LogLines() const { return WindowDriver::LogLines(Form); }

    // The log of a run of Input into the output name the window gives it.
    static std::vector<std::string> RunLines(const fs::path& Input,
                                             const std::vector<std::string>& Entries,
                                             const std::string& Summary) {
        return WindowDriver::RunLines(Input, FixedPath(Input), Entries, Summary);
    }

    static fs::path FixedPath(const fs::path& Input) { return FixedFileName(Input.string()); }

    TTempDir Temp;
    fs::path Dir;
    TForm1 Form;
    std::deque<std::optional<QString>> Answers;
    int DialogCalls = 0;
    std::vector<std::string> Shown;
};

TEST_F(Window, RunLogsEveryEntryAndTheSummaryAndWritesTheRepairBeside) {
    const fs::path Input = Dir / "damaged.zip";
    WriteFile(Input, DamagedArchive());

    Open(Input);

    EXPECT_EQ(LogLines(), RunLines(Input, DamagedArchiveEntryLines, "3 out of 5 files were OK"));
    EXPECT_EQ(Form.OkCount, 3);
    EXPECT_EQ(Form.FileCount, 5);
    EXPECT_TRUE(Shown.empty());
    const std::string Repaired = ReadFile(Dir / "damaged_fixed.zip");
    EXPECT_EQ(Repaired, ZipTest::Repair(DamagedArchive()).Output);
    EXPECT_EQ(ZipTest::Repair(Repaired).Reports.size(), 3u);
}

// A split archive opened by its second piece is repaired whole, under the
// set's name, and its log names the volumes.
TEST_F(Window, AVolumeOpensItsWholeSet) {
    const std::string Whole = DamagedArchive();
    WriteFile(Dir / "damaged.zip.001", Whole.substr(0, 50));
    WriteFile(Dir / "damaged.zip.002", Whole.substr(50));

    Open(Dir / "damaged.zip.002");

    std::vector<std::string> Expected =
        RunLines(Dir / "damaged.zip", DamagedArchiveEntryLines, "3 out of 5 files were OK");
    Expected.insert(Expected.begin() + 1, {"Volume: " + (Dir / "damaged.zip.001").string(),
                                           "Volume: " + (Dir / "damaged.zip.002").string()});
    EXPECT_EQ(LogLines(), Expected);
    EXPECT_TRUE(Shown.empty());
    EXPECT_EQ(ReadFile(Dir / "damaged_fixed.zip"), ZipTest::Repair(Whole).Output);
}

TEST_F(Window, CancelledDialogChangesNothingAndSecondRunClearsTheLog) {
    const fs::path First = Dir / "first.zip";
    const fs::path Second = Dir / "second.exe";
    WriteFile(First, DamagedArchive());
    WriteFile(Second, ZipTest::Archive({{.Name = "only.txt"}}, true, "MZ-prefix"));
    Open(First);
    const std::vector<std::string> AfterFirst = LogLines();
    const std::string FirstOutput = ReadFile(Dir / "first_fixed.zip");

    Open(std::nullopt);
    EXPECT_EQ(DialogCalls, 2);
    EXPECT_EQ(LogLines(), AfterFirst);
    EXPECT_EQ(Form.OkCount, 3);
    EXPECT_EQ(Form.FileCount, 5);
    EXPECT_EQ(ReadFile(Dir / "first_fixed.zip"), FirstOutput);
    EXPECT_FALSE(fs::exists(Dir / "second_fixed.zip"));

    Open(Second);
    EXPECT_EQ(LogLines(),
              RunLines(Second, {"only.txt\t seems to be OK"}, "1 out of 1 files were OK"));
    EXPECT_EQ(Form.OkCount, 1);
    EXPECT_EQ(Form.FileCount, 1);
    EXPECT_TRUE(fs::exists(Dir / "second_fixed.zip"));
}

// A failed run keeps the three opening lines and shows the message, which
// names the output the window chose, with its full stop; the folder is left
// as it was. (The job's table has every way of failing; the real message box
// is in RealDialogAndMessageBox.)
TEST_F(Window, FailedRunShowsTheMessageAndLeavesTheOutputAlone) {
    const fs::path Taken = Dir / "taken.zip";
    WriteFile(Taken, DamagedArchive());
    fs::create_directory(FixedPath(Taken));
    const std::string MessageStart = "Cannot create file " + FixedPath(Taken).string() + ": ";

    Open(Taken);

    EXPECT_EQ(LogLines(), RunLines(Taken, {}, ""));
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0].rfind(MessageStart, 0), 0u) << Shown[0];
    EXPECT_GT(Shown[0].size(), MessageStart.size() + 1);
    EXPECT_EQ(Shown[0].back(), '.');
    EXPECT_TRUE(fs::is_empty(FixedPath(Taken)));
    // Nothing else was left in the folder, not even a temporary file.
    std::set<fs::path> Left;
    for (const auto& Item : fs::directory_iterator(Dir)) {
        Left.insert(Item.path());
    }
    EXPECT_EQ(Left, std::set<fs::path>({Taken, FixedPath(Taken)}));
}

TEST_F(Window, FormHoldsItsLayoutAndTheLogKeepsToTheRightEdge) {
    EXPECT_EQ(Form.windowTitle(), "ArcMend Demo");
    EXPECT_EQ(Form.Button1->text(), "&Open");
    EXPECT_EQ(Form.Button2->text(), "e&Xit");
    EXPECT_TRUE(Form.Button1->isDefault());
    EXPECT_TRUE(Form.Memo1->isReadOnly());
    EXPECT_EQ(Form.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(Form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(Form.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_TRUE(Form.Memo1->toPlainText().isEmpty());
    EXPECT_EQ(Form.OkCount, 0);
    EXPECT_EQ(Form.FileCount, 0);

    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
    for (const QSize Size : {QSize(536, 348), QSize(800, 500), QSize(400, 200)}) {
        SCOPED_TRACE(Size.width());
        Form.resize(Size);
        QApplication::processEvents();
        EXPECT_EQ(Form.size(), Size);
        EXPECT_EQ(Form.Memo1->geometry(), QRect(Size.width() - 353, 0, 353, Size.height()));
        EXPECT_EQ(Form.Button1->mapTo(&Form, QPoint(0, 0)), QPoint(48, 120));
        EXPECT_EQ(Form.Button2->mapTo(&Form, QPoint(0, 0)), QPoint(49, 159));
        EXPECT_EQ(Form.Button1->size(), QSize(75, 25));
        EXPECT_EQ(Form.Button2->size(), QSize(75, 25));
    }
}

// Enter presses the focused button, Alt with an access key its button, Esc
// the Exit button from either button; the log takes Enter and Esc itself.
TEST_F(Window, KeysPressTheirButtons) {
    enum class TEffect { Opens, Closes, Nothing };
    struct TCase {
        const char* What;
        QWidget* Target;
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        TEffect Effect;
    };
    const TCase Cases[] = {
        {"Enter on Open", Form.Button1, Qt::Key_Return, Qt::NoModifier, TEffect::Opens},
        {"keypad Enter on Open", Form.Button1, Qt::Key_Enter, Qt::KeypadModifier, TEffect::Opens},
        {"Alt+O", Form.Button2, Qt::Key_O, Qt::AltModifier, TEffect::Opens},
        {"Enter in the log", Form.Memo1, Qt::Key_Return, Qt::NoModifier, TEffect::Nothing},
        {"Esc in the log", Form.Memo1, Qt::Key_Escape, Qt::NoModifier, TEffect::Nothing},
        {"Enter on Exit", Form.Button2, Qt::Key_Return, Qt::NoModifier, TEffect::Closes},
        {"Esc on Open", Form.Button1, Qt::Key_Escape, Qt::NoModifier, TEffect::Closes},
        {"Esc on Exit", Form.Button2, Qt::Key_Escape, Qt::NoModifier, TEffect::Closes},
        {"Alt+X", Form.Button1, Qt::Key_X, Qt::AltModifier, TEffect::Closes},
    };
    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Form));
    // Focus starts on Open and Tab goes on through the log to Exit.
    EXPECT_EQ(QApplication::focusWidget(), Form.Button1);
    QTest::keyClick(Form.Button1, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Form.Memo1);
    QTest::keyClick(Form.Memo1, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Form.Button2);
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        Form.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Form));
        Case.Target->setFocus();
        const int CallsBefore = DialogCalls;

        QTest::keyClick(Case.Target, Case.Key, Case.Modifiers);
        // Access keys press their button after a short animation; a key that
        // does nothing is given the same time to show that it does not.
        (void)QTest::qWaitFor([&] { return DialogCalls != CallsBefore || !Form.isVisible(); },
                              Case.Effect == TEffect::Nothing ? 300 : 5000);

        EXPECT_EQ(DialogCalls - CallsBefore, Case.Effect == TEffect::Opens ? 1 : 0);
        EXPECT_EQ(Form.isVisible(), Case.Effect != TEffect::Closes);
    }
}

// Esc, Exit and the close box each close the window, and so end the
// application's event loop, which is the program's end.
TEST(WindowProgram, EscExitAndTheCloseBoxEndTheEventLoop) {
    for (const std::string Way : CloseWays) {
        SCOPED_TRACE(Way);
        TForm1 Form;
        Form.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Form));
        QTimer::singleShot(0, &Form, [&] { Close(Form, Way); });

        EXPECT_EQ(ExecGuarded(10000), 0);
        EXPECT_FALSE(Form.isVisible());
    }
}

// The real dialog returns a typed name of a missing file and reopens on it;
// the real message box shows the failure and leaves the window idle.
TEST(WindowProgram, RealDialogAndMessageBox) {
    TTempDir Temp;
    const QString Missing = QString::fromStdString(Temp / "typed.zip");
    TForm1 Form;
    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Form));

    QString BoxTitle, BoxText, ReopenedOn;
    QMessageBox::Icon BoxIcon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons BoxButtons;
    // The modal windows that open, answered in order.
    TScript Script({
        AnswerModal(&QFileDialog::staticMetaObject,
                    [&](QWidget* Modal) {
                        auto* Dialog = static_cast<QFileDialog*>(Modal);
                        EXPECT_EQ(Dialog, Form.OpenDialog1);
                        EXPECT_EQ(Dialog->fileMode(), QFileDialog::AnyFile);
                        EXPECT_FALSE(Dialog->testOption(QFileDialog::ReadOnly));
                        EXPECT_EQ(Dialog->findChild<QComboBox*>("fileTypeCombo")->currentText(),
                                  "Zip files, Sfx files (*.zip; *.exe)");
                        EXPECT_EQ(Dialog->findChild<QFileSystemModel*>()->nameFilters(),
                                  QStringList({"*.zip", "*.exe"}));
                        // The volumes of a split archive can be picked too.
                        EXPECT_EQ(Dialog->nameFilters().size(), 2);
                        Dialog->selectNameFilter(Dialog->nameFilters()[1]);
                        EXPECT_EQ(
                            Dialog->findChild<QFileSystemModel*>()->nameFilters(),
                            QStringList({"*.z[0-9][0-9]", "*.Z[0-9][0-9]", "*.[0-9][0-9][0-9]"}));
                        auto* Name = Dialog->findChild<QLineEdit*>("fileNameEdit");
                        Name->setText(Missing);
                        QTest::keyClick(Name, Qt::Key_Return);
                    }),
        AnswerModal(&QMessageBox::staticMetaObject,
                    [&](QWidget* Modal) {
                        auto* Box = static_cast<QMessageBox*>(Modal);
                        BoxTitle = Box->windowTitle();
                        BoxText = Box->text();
                        BoxIcon = Box->icon();
                        BoxButtons = Box->standardButtons();
                        Box->button(QMessageBox::Ok)->click();
                    }),
        AnswerModal(&QFileDialog::staticMetaObject,
                    [&](QWidget* Modal) {
                        auto* Dialog = static_cast<QFileDialog*>(Modal);
                        ReopenedOn = Dialog->selectedFiles().value(0);
                        Dialog->reject();
                    }),
    });

    QTest::mouseClick(Form.Button1, Qt::LeftButton);
    const QStringList AfterFailure = Form.Memo1->toPlainText().split('\n');
    QTest::mouseClick(Form.Button1, Qt::LeftButton);

    ASSERT_TRUE(Script.Done());
    EXPECT_EQ(BoxTitle, "window_tests");  // the program file's name
    EXPECT_TRUE(BoxText.startsWith("Cannot open file " + Missing + ": ")) << BoxText.toStdString();
    EXPECT_TRUE(BoxText.endsWith('.'));
    EXPECT_EQ(BoxIcon, QMessageBox::Critical);
    EXPECT_EQ(BoxButtons, QMessageBox::Ok);
    EXPECT_EQ(AfterFailure,
              QStringList({"Broken File: " + Missing,
                           "Fixed File: " + QString::fromStdString(Temp / "typed_fixed.zip"), ""}));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(Temp / "typed_fixed.zip")));
    EXPECT_EQ(ReopenedOn, Missing);
    EXPECT_EQ(Form.Memo1->toPlainText().split('\n'), AfterFailure);
    EXPECT_TRUE(Form.isVisible());
    EXPECT_TRUE(Form.Button1->isEnabled());
}

}  // namespace
