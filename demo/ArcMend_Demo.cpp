// ArcMend_Demo: the desktop window that repairs one damaged archive at a time.
#include <QApplication>
#include <csignal>

#include "Demo_Main.h"

int main(int argc, char** argv) {
    // A file-size limit then fails the write like a full disk, and the run
    // cleans up its temporary file, instead of killing the program mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication Application(argc, argv);
    QApplication::setApplicationVersion(ARCMEND_VERSION);
    // The check boxes are remembered under this name and the program's.
    QApplication::setOrganizationName("ArcMend");
    TForm1 Form;
    Form1 = &Form;
    Form.show();
    return Application.exec();
}
