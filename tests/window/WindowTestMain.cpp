// Runs the window tests inside one QApplication on the offscreen platform,
// with the window's settings in a folder of their own, emptied before each
// test, so that no test sees what another one (or the user) chose.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

namespace {

class TFreshSettings : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*Test*/) override { QSettings().clear(); }
};

}  // namespace

int main(int argc, char** argv) {
    // Listing the tests and running them by hand need no display either.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication Application(argc, argv);
    QApplication::setOrganizationName("ArcMend");
    const QTemporaryDir Settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, Settings.path());
    testing::InitGoogleTest(&argc, argv);
    // The listeners take ownership of what they are given.
    testing::UnitTest::GetInstance()->listeners().Append(new TFreshSettings);
    return RUN_ALL_TESTS();
}
