// The dialogs the window asks the user through: choosing a picture to open, a name to save
// under, and reporting an error. Each can be replaced by a stand-in (tests, scripted runs).
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace histeq::ui::API {

// Filter fields are separated by "|" and alternate description and patterns (";"-separated), as
// in "BMP Images|*.bmp|JPG Images|*.jpg". Each returns the chosen file's full path, or empty text
// when the user cancelled. An empty InitDir starts in the folder used last in this run; a file
// name in it is suggested (a bare name in that folder).
QString ShowOpenDialog(QWidget* OwnerWnd, const QString& Filter, const QString& Title,
                       const QString& InitDir);
QString ShowSaveDialog(QWidget* OwnerWnd, const QString& Filter, const QString& Title,
                       const QString& InitDir);

// A modal message box reporting an error.
void ShowErrorMessage(QWidget* OwnerWnd, const QString& Title, const QString& Text);

// Stand-ins for the dialogs; an empty member leaves the real dialog in place.
struct Dialogs {
    std::function<QString(QWidget*, const QString&Filter, const QString&Title,
                          const QString&InitDir)>
        open, save;
    std::function<void(QWidget*, const QString& Title, const QString& Text)> error;
};

// Installs stand-ins and returns the ones they replace.
Dialogs ReplaceDialogs(Dialogs dialogs);

// Loads Qt's own Chinese translations (dialog buttons and texts) into the application, as the
// window speaks Chinese; false when they are not installed.
bool InstallQtTranslations();

// Qt's filter list ("Description (*.a *.b)") for a "|"-separated filter text.
QStringList QtNameFilters(const QString& Filter);

}  // namespace histeq::ui::API
