/*
 * Builds the message box on the stack and runs it in a nested event loop.
 */
#include "ExceptionDisplay.h"

#include <QCoreApplication>
#include <QMessageBox>

void ShowExceptionBox(QWidget* Parent, const QString& Text) {
    QMessageBox Box(QMessageBox::Critical, QCoreApplication::applicationName(), Text,
                    QMessageBox::Ok, Parent);
    Box.exec();
}
