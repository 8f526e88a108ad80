// ArcMend_Demo: the desktop window that repairs one damaged archive at a time.
#include <QApplication>

#include "Demo_Main.h"

int main(int argc, char** argv) {
    QApplication Application(argc, argv);
    TForm1 Form;
    Form1 = &Form;
    Form.show();
    return Application.exec();
}
