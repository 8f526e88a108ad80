// What the window tests share in driving the real window: its log as lines,
// the lines a run begins and ends with, a script of steps that the window's
// thread follows while a command runs, the ways to close the window, and the
// event loop run with a guard.
#pragma once

#include <QApplication>
#include <QObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Demo_Main.h"

namespace WindowDriver {

inline std::vector<std::string> LogLines(const TForm1& Form) {
    std::vector<std::string> Lines;
    for (const QString& Line : Form.Memo1->toPlainText().split('\n')) {
        Lines.push_back(Line.toStdString());
    }
    return Lines;
}

// The log of a run of Input into Output: the three opening lines, the entry
// lines and, when the run completed, the summary after an empty line.
inline std::vector<std::string> RunLines(const std::filesystem::path& Input,
                                         const std::filesystem::path& Output,
                                         const std::vector<std::string>& Entries,
                                         const std::string& Summary) {
    std::vector<std::string> Lines = {"Broken File: " + Input.string(),
                                      "Fixed File: " + Output.string(), ""};
    Lines.insert(Lines.end(), Entries.begin(), Entries.end());
    if (!Summary.empty()) {
        Lines.insert(Lines.end(), {"", Summary});
    }
    return Lines;
}

// What the test does on the window's thread while a command runs: each step,
// in order, waits for its condition, then acts.
class TScript {
  public:
    struct TStep {
        std::function<bool()> Ready;
        std::function<void()> Act;
    };
    explicit TScript(std::vector<TStep> Steps) : FSteps(std::move(Steps)) {
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
        FTimer.start(5);
    }
    bool Done() const { return FNext == FSteps.size(); }

  private:
    void Poll() {
        if (!Done() && FSteps[FNext].Ready()) {
            FSteps[FNext++].Act();
        }
    }
    std::vector<TStep> FSteps;
    size_t FNext = 0;
    QTimer FTimer;
};

// A step that waits for a visible modal window of Type and answers it.
inline TScript::TStep AnswerModal(const QMetaObject* Type, std::function<void(QWidget*)> Answer) {
    return {[Type] {
                QWidget* Modal = QApplication::activeModalWidget();
                return Modal != nullptr && Modal->isVisible() && Type->cast(Modal) != nullptr;
            },
            [Answer = std::move(Answer)] { Answer(QApplication::activeModalWidget()); }};
}

// The three ways to close the window.
inline const char* const CloseWays[] = {"Esc", "Exit", "close box"};

inline void Close(TForm1& Form, const std::string& Way) {
    if (Way == "Esc") {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    } else if (Way == "Exit") {
        QTest::mouseClick(Form.Button2, Qt::LeftButton);
    } else {
        Form.close();
    }
}

// Runs the application's event loop; a loop that the window fails to end
// is ended after Milliseconds with 1.
inline int ExecGuarded(int Milliseconds) {
    QTimer Guard;
    Guard.setSingleShot(true);
    QObject::connect(&Guard, &QTimer::timeout, [] { QApplication::exit(1); });
    Guard.start(Milliseconds);
    return QApplication::exec();
}

}  // namespace WindowDriver
