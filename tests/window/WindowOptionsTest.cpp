// The window's options: the two check boxes under the buttons, what they do
// to a run and that they are remembered; archives dropped onto the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Demo_Main.h"
#include "TempDir.h"
#include "WindowDriver.h"
#include "ZipBuilder.h"
#include "job/OutputName.h"

namespace {

namespace fs = std::filesystem;
using namespace WindowDriver;

// A good entry, one whose data fails its CRC-32 (kept unless the data is
// checked), and one with a code page 437 name cut off in its data; no
// central directory.
std::string MixedArchive() {
    // The last entry claims 4000 compressed bytes while only the 13 of its data follow, so it is
    // cut off by the end of the archive. Its name is split after \x80 because b and e are hex
    // digits and would otherwise be read as part of the escape.
    return ZipTest::Archive({{.Name = "good.txt"},
                             {.Name = "bad-crc.txt", .Crc = 0x12345678},
                             {.Name = "\x80"
                                      "ber.log",
                              .Data = "partial bytes",
                              .CompressedSize = 4000}},
                            false);
}

class WindowOptions : public testing::Test {
  protected:
    void SetUp() override {
        Dir = Temp.Path();
        // Failures are collected here, so that a failing run does not stop the test behind a modal
        // message box.
        Form.ShowException = [this](const QString& Text) { Shown.push_back(Text.toStdString()); };
        // Every run's options are kept, and the run is the real one.
        Form.RepairArchive = [this](const std::string& In, const std::string& Out,
                                    const TOnFileFoundEvent& OnFileFound,
                                    const TRepairOptions& Options) {
            // The checker and the partial writer are recorded only as set or not set. Recording
            // comes before the repair, so a run that fails is still listed.
            Runs.push_back({In, Options.Verify, Options.Checker != nullptr, Options.Partial,
                            Options.PartialWriter != nullptr, Options.PartialOutput});
            ++Started;
            RepairFile(In, Out, OnFileFound, Options);
        };
    }

    // The click goes through the window's own Open command. The tests read the log and the records
    // straight after this call, so they rely on the click coming back only once the run has ended.
    void Open(const fs::path& Path) {
        // Path is captured by value because the window keeps this function after Open has
        // returned.
        Form.ExecuteOpenDialog = [Path] {
            return std::optional(QString::fromStdString(Path.string()));
        };
        QTest::mouseClick(Form.Button1, Qt::LeftButton);
    }

    // What a run was given.
    struct TRun {
        std::string Input;
        bool Verify, Checker, Partial, PartialWriter;
        std::string PartialOutput;
        // Lets a whole list of runs be compared in one expectation, which also checks how many
        // there were.
        bool operator==(const TRun&) const = default;
    };

    TTempDir Temp;
    fs::path Dir;
    TForm1 Form;
    std::vector<TRun> Runs;  // read once the runs have ended
    // Atomic because the run's thread counts it up while the window's thread polls it.
    std::atomic<int> Started{0};
    std::vector<std::string> Shown;
};

TEST_F(WindowOptions, TheBoxesSitUnderTheButtonsClearedAtFirst) {
    const QCheckBox* const Boxes[] = {Form.CheckBox1, Form.CheckBox2};
    EXPECT_EQ(Form.CheckBox1->text(), "&Check the data");
    EXPECT_EQ(Form.CheckBox2->text(), "Give back &partial data");
    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
    // Top is the lower edge that the next box has to clear: first the progress bar's, then that of
    // the box just checked. The boxes must therefore stand below the bar in the order of the
    // array. Positions are mapped to the form so that they compare whatever the parent widgets
    // are.
    int Top = Form.ProgressBar1->mapTo(&Form, QPoint(0, 0)).y() + Form.ProgressBar1->height();
    for (const QCheckBox* Box : Boxes) {
        SCOPED_TRACE(Box->text().toStdString());
        EXPECT_FALSE(Box->isChecked());
        const QRect Place(Box->mapTo(&Form, QPoint(0, 0)), Box->size());
        EXPECT_GE(Place.top(), Top);
        EXPECT_LE(Place.right(), Form.Memo1->geometry().left());
        // The whole text shows.
        EXPECT_GE(Place.width(), Box->sizeHint().width());
        Top = Place.bottom();
    }
    // Tab goes on from Exit through the boxes, and Esc there closes.
    Form.Button2->setFocus();
    QTest::keyClick(Form.Button2, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Form.CheckBox1);
    QTest::keyClick(Form.CheckBox1, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Form.CheckBox2);
    QTest::keyClick(Form.CheckBox2, Qt::Key_Escape);
    EXPECT_FALSE(Form.isVisible());
}

// Each change is kept at once; a window made later starts with it.
TEST_F(WindowOptions, TheBoxesAreRemembered) {
    QTest::mouseClick(Form.CheckBox1, Qt::LeftButton);
    {
        // Form is still open here, so the click must have been stored when it was made and not
        // when its window closed.
        TForm1 Later;
        EXPECT_TRUE(Later.CheckBox1->isChecked());
        EXPECT_FALSE(Later.CheckBox2->isChecked());
        QTest::mouseClick(Later.CheckBox1, Qt::LeftButton);
        Later.CheckBox2->setFocus();
        // The second box is changed by key, so both ways of changing a box have to store it.
        QTest::keyClick(Later.CheckBox2, Qt::Key_Space);
    }
    // Expects what Later left, the last change made, and not Form's earlier click.
    TForm1 Latest;
    EXPECT_FALSE(Latest.CheckBox1->isChecked());
    EXPECT_TRUE(Latest.CheckBox2->isChecked());
    // In the test's own settings, as QSettings was told.
    EXPECT_TRUE(fs::exists(QSettings().fileName().toStdString()));
}

// The boxes give a run what --verify and --partial give it; the log says
// what each entry given back in part gave.
TEST_F(WindowOptions, TheBoxesChooseWhatTheRunDoes) {
    struct TCase {
        bool Verify, Partial;
        std::vector<std::string> Entries;
        std::string Summary;
    };
    const fs::path Input = Dir / "mixed.zip";
    const std::string Output = FixedFileName(Input);
    const std::string Partial = PartialFileName(Output);
    const std::string GivenBackCut =
        "\xC3\x87"
        "ber.log\t given back: 13 bytes in " +
        Partial;
    // All four settings of the boxes. Checking the data moves only bad-crc.txt, from 2 good files
    // to 1. Partial data leaves the summary alone and adds its lines after those of the entries.
    // bad-crc.txt is given back only when both boxes are set, as without the check it counts as
    // whole.
    const TCase Cases[] = {
        {false,
         false,
         {"good.txt\t seems to be OK", "bad-crc.txt\t seems to be OK",
          "\xC3\x87"
          "ber.log\t is corrupted"},
         "2 out of 3 files were OK"},
        {true,
         false,
         {"good.txt\t seems to be OK", "bad-crc.txt\t is corrupted",
          "\xC3\x87"
          "ber.log\t is corrupted"},
         "1 out of 3 files were OK"},
        {false,
         true,
         {"good.txt\t seems to be OK", "bad-crc.txt\t seems to be OK",
          "\xC3\x87"
          "ber.log\t is corrupted",
          GivenBackCut},
         "2 out of 3 files were OK"},
        {true,
         true,
         {"good.txt\t seems to be OK", "bad-crc.txt\t is corrupted",
          "\xC3\x87"
          "ber.log\t is corrupted",
          "bad-crc.txt\t given back: 5 bytes in " + Partial, GivenBackCut},
         "1 out of 3 files were OK"},
    };
    TTempDir::WriteFile(Input, MixedArchive());
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Verify) + std::to_string(Case.Partial));
        // Otherwise the file left by the third case would satisfy the fourth even if that run
        // wrote none.
        fs::remove(Partial);
        Runs.clear();
        // Sets the state outright; a click would toggle whatever the case before had left.
        Form.CheckBox1->setChecked(Case.Verify);
        Form.CheckBox2->setChecked(Case.Partial);

        Open(Input);

        EXPECT_TRUE(Shown.empty());
        // Exactly one run, whose checker follows the first box, and whose partial writer and
        // output name follow the second. The name is empty when that box is clear.
        EXPECT_EQ(Runs, std::vector<TRun>({{Input, Case.Verify, Case.Verify, Case.Partial,
                                            Case.Partial, Case.Partial ? Partial : ""}}));
        EXPECT_EQ(LogLines(Form), RunLines(Input, Output, Case.Entries, Case.Summary));
        EXPECT_EQ(fs::exists(Partial), Case.Partial);
    }
}

// The drag and drop events only point to this data, so the caller must keep it alive until they
// have been handled.
std::unique_ptr<QMimeData> Dragged(const std::vector<QUrl>& Urls) {
    auto Data = std::make_unique<QMimeData>();
    Data->setUrls(QList<QUrl>(Urls.begin(), Urls.end()));
    return Data;
}

// Local files are taken, in the order dropped, and repaired one after the
// other as if opened, their lines one after the other in the log; the drop
// itself returns at once. Nothing else is taken.
TEST_F(WindowOptions, DroppedArchivesAreRepairedInTurn) {
    const fs::path First = Dir / "first.zip";
    const fs::path Second = Dir / "second.exe";
    TTempDir::WriteFile(First, MixedArchive());
    TTempDir::WriteFile(Second, ZipTest::Archive({{.Name = "only.txt"}}, true, "MZ-prefix"));
    const std::vector<QUrl> Refused[] = {
        {},
        {QUrl("https://example.org/remote.zip")},
    };
    for (const std::vector<QUrl>& Urls : Refused) {
        const std::unique_ptr<QMimeData> Data = Dragged(Urls);
        QDragEnterEvent Enter(QPoint(10, 10), Qt::CopyAction, Data.get(), Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(&Form, &Enter);
        EXPECT_FALSE(Enter.isAccepted());
    }
    // The remote address between the two files must neither spoil the drop nor count as a run.
    const std::unique_ptr<QMimeData> Data =
        Dragged({QUrl::fromLocalFile(QString::fromStdString(First.string())),
                 QUrl("https://example.org/remote.zip"),
                 QUrl::fromLocalFile(QString::fromStdString(Second.string()))});
    QDragEnterEvent Enter(QPoint(10, 10), Qt::CopyAction, Data.get(), Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(&Form, &Enter);
    EXPECT_TRUE(Enter.isAccepted());
    QDropEvent Drop(QPointF(10, 10), Qt::CopyAction, Data.get(), Qt::LeftButton, Qt::NoModifier);
    // The first run waits until the window has been offered another drop.
    std::atomic<bool> Offered{false};
    // Stays empty if the offer is never made, and then the comparison with false below fails
    // instead of passing by chance.
    std::optional<bool> TakenDuringRun;
    // Keeps the recording function from SetUp, which the replacement below still calls.
    const TRepairFunction Repair = Form.RepairArchive;
    Form.RepairArchive = [&](const std::string& In, const std::string& Out,
                             const TOnFileFoundEvent& OnFileFound, const TRepairOptions& Options) {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Only the first run waits, since the second finds Started already at 1. The deadline
        // turns a missed offer into a failed test instead of a hang.
        while (Started == 0 && !Offered && std::chrono::steady_clock::now() < Deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Repair(In, Out, OnFileFound, Options);
    };
    TScript Script({{[&] { return !Form.Button1->isEnabled(); },
                     [&] {
                         // Offers the same data that was accepted before, so only the run in
                         // progress can be the reason to refuse it.
                         QDragEnterEvent Again(QPoint(10, 10), Qt::CopyAction, Data.get(),
                                               Qt::LeftButton, Qt::NoModifier);
                         QApplication::sendEvent(&Form, &Again);
                         TakenDuringRun = Again.isAccepted();
                         // Set last, because it lets the first run go on, and the offer must be
                         // over by then.
                         Offered = true;
                     }}});

    QApplication::sendEvent(&Form, &Drop);

    EXPECT_TRUE(Drop.isAccepted());
    // The first run is still held, so a count of 0 shows that the drop did not wait for it.
    EXPECT_EQ(Started, 0);
    // Both conditions are needed: Started reaches 2 when the second run begins, and the button is
    // enabled again only when it is over.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Started == 2 && Form.Button1->isEnabled(); }));
    // Stops the test here if a run is missing, as the lines below index both.
    ASSERT_EQ(Runs.size(), 2u);
    EXPECT_EQ(TakenDuringRun, false);
    EXPECT_EQ(Runs[0].Input, First.string());
    EXPECT_EQ(Runs[1].Input, Second.string());
    std::vector<std::string> Lines =
        RunLines(First, FixedFileName(First),
                 {"good.txt\t seems to be OK", "bad-crc.txt\t seems to be OK",
                  "\xC3\x87"
                  "ber.log\t is corrupted"},
                 "2 out of 3 files were OK");
    // An empty line parts the two logs; the second run of a drop adds to the log instead of
    // clearing it.
    Lines.push_back("");
    for (const std::string& Line :
         RunLines(Second, FixedFileName(Second), {"only.txt\t seems to be OK"},
                  "1 out of 1 files were OK")) {
        Lines.push_back(Line);
    }
    EXPECT_EQ(LogLines(Form), Lines);
    EXPECT_TRUE(fs::exists(FixedFileName(First)));
    EXPECT_TRUE(fs::exists(FixedFileName(Second)));
    EXPECT_TRUE(Shown.empty());
}

}  // namespace
