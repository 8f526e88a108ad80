// The application's display of a command that failed.
#pragma once

#include <QString>

class QWidget;

// A modal message box over the application with the stop icon, one OK
// button, the application's name (its program file's name) as caption and
// Text as its text. Returns when the user has confirmed it.
void ShowExceptionBox(QWidget* Parent, const QString& Text);
