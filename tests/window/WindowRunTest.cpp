// The Open command's run on its own thread, followed and held by the test at
// chosen points: the log filled in batches, the window during a run, and
// closing the window during a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Demo_Main.h"
#include "TempDir.h"
#include "WindowDriver.h"
#include "ZipBuilder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace WindowDriver;

constexpr auto WriteFile = &TTempDir::WriteFile;
constexpr auto ReadFile = &TTempDir::ReadFile;

std::set<fs::path> FolderContents(const fs::path& Folder) {
    std::set<fs::path> Items;
    for (const auto& Item : fs::directory_iterator(Folder)) {
        Items.insert(Item.path());
    }
    return Items;
}

// Good entries e0.txt, e1.txt... with data of growing length.
std::string GoodArchive(int Count) {
    std::vector<ZipTest::TEntry> Entries(Count);
    for (int Index = 0; Index < Count; ++Index) {
        Entries[Index].Name = "e" + std::to_string(Index) + ".txt";
        Entries[Index].Data = std::string(Index, 'd');
    }
    return ZipTest::Archive(Entries, false);
}

std::vector<std::string> GoodEntryLines(int Count) {
    std::vector<std::string> Lines;
    for (int Index = 0; Index < Count; ++Index) {
        Lines.push_back("e" + std::to_string(Index) + ".txt\t seems to be OK");
    }
    return Lines;
}

// Holds the run's thread until Condition holds; false when it never did.
bool HoldUntil(const std::function<bool()>& Condition) {
    const auto Deadline = std::chrono::steady_clock::now() + 20s;
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > Deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class WindowRun : public testing::Test {
  protected:
    void SetUp() override {
        Dir = Temp.Path();
        Input = Dir / "input.zip";
        Output = Dir / "input_fixed.zip";
        Answer(Form);
    }

    // Form's dialog answers Input; failures are collected.
    void Answer(TForm1& Window) {
        Window.ExecuteOpenDialog = [this] {
            ++DialogCalls;
            return std::optional(QString::fromStdString(Input.string()));
        };
        Window.ShowException = [this](const QString& Text) { Shown.push_back(Text.toStdString()); };
    }

    std::vector<std::string> RunLines(const std::vector<std::string>& Entries,
                                      const std::string& Summary) const {
        return WindowDriver::RunLines(Input, Output, Entries, Summary);
    }

    TTempDir Temp;
    fs::path Dir, Input, Output;
    TForm1 Form;
    int DialogCalls = 0;
    std::vector<std::string> Shown;
    std::atomic<bool> HoldFailed{false};
};

// The run reports all its entries while the window's thread is busy: they
// reach the log together, in one append, and before the run has ended.
TEST_F(WindowRun, EntriesReachTheLogInBatchesDuringTheRun) {
    constexpr int Entries = 1000;
    WriteFile(Input, GoodArchive(Entries));
    std::atomic<bool> Started{false}, Go{false}, Reported{false}, Seen{false};
    Form.RepairArchive = [&](const std::string& In, const std::string& Out,
                             const TOnFileFoundEvent& OnFileFound, const TRepairOptions& Options) {
        int Count = 0;
        RepairFile(
            In, Out,
            [&](TObject* Sender, const std::string& Filename, bool FileInfoIsOK) {
                if (Count == 0) {
                    Started = true;
                    HoldFailed = HoldFailed || !HoldUntil([&] { return Go.load(); });
                }
                OnFileFound(Sender, Filename, FileInfoIsOK);
                if (++Count == Entries) {
                    Reported = true;
                    HoldFailed = HoldFailed || !HoldUntil([&] { return Seen.load(); });
                }
            },
            Options);
    };
    int Appends = 0;
    QObject::connect(Form.Memo1->document(), &QTextDocument::contentsChange, [&] { ++Appends; });
    int AppendsBefore = 0, AppendsOfBatch = -1;
    std::vector<std::string> DuringRun;
    TScript Script({
        {[&] { return Started.load(); },
         [&] {
             AppendsBefore = Appends;
             Go = true;
             (void)HoldUntil([&] { return Reported.load(); });
         }},
        {[&] { return Form.Memo1->blockCount() >= 3 + Entries; },
         [&] {
             AppendsOfBatch = Appends - AppendsBefore;
             DuringRun = LogLines(Form);
             Seen = true;
         }},
    });

    QTest::mouseClick(Form.Button1, Qt::LeftButton);

    ASSERT_TRUE(Script.Done());
    EXPECT_FALSE(HoldFailed);
    EXPECT_EQ(AppendsOfBatch, 1);
    EXPECT_EQ(DuringRun, RunLines(GoodEntryLines(Entries), ""));
    EXPECT_EQ(LogLines(Form), RunLines(GoodEntryLines(Entries), "1000 out of 1000 files were OK"));
    EXPECT_EQ(Form.OkCount, Entries);
    EXPECT_EQ(Form.FileCount, Entries);
}

// During a run that takes long, Open cannot start another, the busy cursor
// shows, the focus is on Exit, and the progress bar appears and shows how
// far the scan has come. At its end the window is as it was.
TEST_F(WindowRun, LongRunDisablesOpenAndShowsItsProgress) {
    constexpr int Entries = 20;
    WriteFile(Input, GoodArchive(Entries));
    std::atomic<bool> Held{false}, Released{false};
    std::atomic<int> Expected{-1};
    Form.RepairArchive = [&](const std::string& In, const std::string& Out,
                             const TOnFileFoundEvent& OnFileFound, const TRepairOptions& Options) {
        TRepairOptions Holding = Options;
        Holding.OnProgress = [&](int64_t Position, int64_t Size) {
            Options.OnProgress(Position, Size);
            if (!Held && Position * 2 >= Size) {
                Expected = static_cast<int>(Position * 1000 / Size);
                Held = true;
                HoldFailed = !HoldUntil([&] { return Released.load(); });
            }
        };
        RepairFile(In, Out, OnFileFound, Holding);
    };
    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Form));
    EXPECT_FALSE(Form.ProgressBar1->isVisible());
    std::optional<Qt::CursorShape> Cursor;
    QWidget* Focus = nullptr;
    bool OpenEnabled = true;
    int Progress = -1;
    TScript Script({
        {[&] { return Held.load(); },
         [&] {
             Cursor = QApplication::overrideCursor()
                          ? std::optional(QApplication::overrideCursor()->shape())
                          : std::nullopt;
             Focus = QApplication::focusWidget();
             OpenEnabled = Form.Button1->isEnabled();
             QTest::mouseClick(Form.Button1, Qt::LeftButton);
             QTest::keyClick(QApplication::focusWidget(), Qt::Key_O, Qt::AltModifier);
             QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
             // An access key would press its button after a short animation.
             (void)QTest::qWaitFor([&] { return DialogCalls != 1 || !Form.isVisible(); }, 300);
         }},
        {[&] { return Form.ProgressBar1->isVisible(); },
         [&] {
             Progress = Form.ProgressBar1->value();
             Released = true;
         }},
    });

    QTest::mouseClick(Form.Button1, Qt::LeftButton);

    ASSERT_TRUE(Script.Done());
    EXPECT_FALSE(HoldFailed);
    EXPECT_EQ(Cursor, Qt::BusyCursor);
    EXPECT_EQ(Focus, Form.Button2);
    EXPECT_FALSE(OpenEnabled);
    EXPECT_EQ(DialogCalls, 1);
    EXPECT_TRUE(Form.isVisible());
    EXPECT_GT(Expected, 0);
    EXPECT_EQ(Progress, Expected);
    // At rest again.
    EXPECT_EQ(LogLines(Form), RunLines(GoodEntryLines(Entries), "20 out of 20 files were OK"));
    EXPECT_TRUE(Form.Button1->isEnabled());
    EXPECT_TRUE(Form.Button2->autoDefault());
    EXPECT_EQ(QApplication::focusWidget(), Form.Button1);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(Form.ProgressBar1->isVisible());
    EXPECT_TRUE(Shown.empty());
}

// Esc, Exit and the close box during a run cancel it and then close the
// window, which ends the event loop. The temporary output is gone and the
// earlier output of the same name is as it was; Enter alone does nothing.
TEST_F(WindowRun, ClosingDuringARunCancelsItAndThenCloses) {
    WriteFile(Input, GoodArchive(10));
    for (const std::string Way : CloseWays) {
        SCOPED_TRACE(Way);
        WriteFile(Output, "old bytes");
        TForm1 Window;
        Answer(Window);
        std::atomic<bool> Started{false};
        std::atomic<const std::atomic<bool>*> Cancel{nullptr};
        Window.RepairArchive = [&](const std::string& In, const std::string& Out,
                                   const TOnFileFoundEvent& OnFileFound,
                                   const TRepairOptions& Options) {
            Cancel = Options.Cancel;
            TRepairOptions Holding = Options;
            Holding.OnProgress = [&](int64_t, int64_t) {
                if (!Started.exchange(true)) {
                    HoldFailed = !HoldUntil([&] { return Options.Cancel->load(); });
                }
            };
            RepairFile(In, Out, OnFileFound, Holding);
        };
        Window.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Window));
        size_t FilesDuringRun = 0;
        QWidget* Focus = nullptr;
        bool OpenAfterEnter = false, CancelledByEnter = true;
        TScript Script({
            {[&] { return Started.load(); },
             [&] {
                 FilesDuringRun = FolderContents(Dir).size();
                 Focus = QApplication::focusWidget();
                 QTest::keyClick(Focus, Qt::Key_Return);
                 OpenAfterEnter = Window.isVisible();
                 CancelledByEnter = Cancel.load()->load();
                 Close(Window, Way);
             }},
        });
        QTimer::singleShot(0, &Window, [&] { QTest::mouseClick(Window.Button1, Qt::LeftButton); });
        EXPECT_EQ(ExecGuarded(20000), 0);

        ASSERT_TRUE(Script.Done());
        EXPECT_FALSE(HoldFailed);
        EXPECT_EQ(Focus, Window.Button2);
        EXPECT_TRUE(OpenAfterEnter);
        EXPECT_FALSE(CancelledByEnter);
        // The input, the old output and the run's temporary file.
        EXPECT_EQ(FilesDuringRun, 3u);
        EXPECT_FALSE(Window.isVisible());
        EXPECT_EQ(FolderContents(Dir), std::set<fs::path>({Input, Output}));
        EXPECT_EQ(ReadFile(Output), "old bytes");
        EXPECT_TRUE(Shown.empty());
        const std::vector<std::string> Lines = LogLines(Window);
        ASSERT_GE(Lines.size(), 3u);
        EXPECT_EQ(std::vector(Lines.begin(), Lines.begin() + 3), RunLines({}, ""));
        EXPECT_EQ(Lines.back().find("files were OK"), std::string::npos);
    }
}

// A FIFO with no writer holds the run in its wait for one; Esc, Exit and
// the close box still cancel it and close the window.
TEST_F(WindowRun, ClosingWhileTheInputWaitsForAWriterCloses) {
    Input = Dir / "input.fifo";
    ASSERT_EQ(::mkfifo(Input.c_str(), 0600), 0);
    for (const std::string Way : CloseWays) {
        SCOPED_TRACE(Way);
        TForm1 Window;
        Answer(Window);
        std::atomic<bool> Started{false};
        Window.RepairArchive = [&](const std::string& In, const std::string& Out,
                                   const TOnFileFoundEvent& OnFileFound,
                                   const TRepairOptions& Options) {
            Started = true;
            RepairFile(In, Out, OnFileFound, Options);
        };
        Window.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Window));
        TScript Script({{[&] { return Started.load(); }, [&] { Close(Window, Way); }}});
        QTimer::singleShot(0, &Window, [&] { QTest::mouseClick(Window.Button1, Qt::LeftButton); });
        const int Exit = ExecGuarded(20000);
        if (Exit != 0) {
            // A run stuck in open() is let go by a writer that comes and goes.
            ::close(::open(Input.c_str(), O_WRONLY | O_NONBLOCK));
            QTest::qWait(500);
        }
        EXPECT_EQ(Exit, 0);
        ASSERT_TRUE(Script.Done());
        EXPECT_FALSE(Window.isVisible());
        EXPECT_TRUE(Shown.empty());
        EXPECT_EQ(FolderContents(Dir), std::set<fs::path>({Input}));
    }
}

}  // namespace
