// File dialogs and error boxes on Qt's own dialogs, with replaceable stand-ins.
#include "ui/api.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTranslator>

namespace histeq::ui::API {
namespace {

Dialogs& Installed() {
    static Dialogs dialogs;
    return dialogs;
}

// The folder of the last file accepted in either dialog during this run; it stays empty until one
// is accepted, and a cancelled dialog leaves it unchanged.
QString& LastFolder() {
    static QString folder;
    return folder;
}

// The first pattern of a Qt filter as a default suffix: "PNG (*.png)" gives "png".
QString SuffixOf(const QString& nameFilter) {
    const qsizetype star = nameFilter.indexOf(QStringLiteral("*."));
    if (star < 0) return {};
    QString suffix = nameFilter.mid(star + 2);
    // The suffix ends at the first space, ")" or ";". "JPG (*.jpg *.jpeg)" gives "jpg". Where none
    // follows, indexOf gives -1 and left(-1) keeps the whole rest.
    return suffix.left(suffix.indexOf(QRegularExpression(QStringLiteral("[ );]"))));
}

QString RunDialog(QWidget* owner, const QString& filter, const QString& title,
                  const QString& initDir, QFileDialog::AcceptMode mode) {
    // An empty InitDir starts in LastFolder(). A bare name such as "out.bmp" with LastFolder()
    // "/home/u/pics" becomes "/home/u/pics/out.bmp". Any text containing "/" is used as given.
    QString start = initDir.isEmpty() ? LastFolder() : initDir;
    if (!initDir.isEmpty() && !initDir.contains(QLatin1Char('/')) && !LastFolder().isEmpty())
        start = QDir(LastFolder()).filePath(initDir);
    QFileDialog dialog(owner, title, start);
    dialog.setAcceptMode(mode);
    dialog.setNameFilters(QtNameFilters(filter));
    if (mode == QFileDialog::AcceptOpen) {
        dialog.setFileMode(QFileDialog::ExistingFile);
    } else {
        // A name typed without an extension takes the chosen type's.
        dialog.setDefaultSuffix(SuffixOf(dialog.selectedNameFilter()));
        // Picking another type in the dialog swaps the default suffix. The dialog is the
        // connection's context, so the connection ends with it.
        QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                         [&dialog](const QString& f) { dialog.setDefaultSuffix(SuffixOf(f)); });
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    const QString path = dialog.selectedFiles().constFirst().trimmed();
    // Records the chosen file's folder for the next call with an empty InitDir.
    LastFolder() = QFileInfo(path).absolutePath();
    return path;
}

}  // namespace

bool InstallQtTranslations() {
    // The translator's parent is the application object, so it lives as long as the application.
    // It is deleted at once only when loading fails.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                          QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

QStringList QtNameFilters(const QString& Filter) {
    const QStringList fields = Filter.split(QLatin1Char('|'));
    QStringList filters;
    // Fields are read in description and patterns pairs; a trailing description without patterns
    // is dropped. "BMP|*.bmp|JPG|*.jpg;*.jpeg" gives "BMP (*.bmp)" and "JPG (*.jpg *.jpeg)".
    for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
        const QString patterns =
            fields[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts).join(QLatin1Char(' '));
        const QString& description = fields[i];
        // No extra space is added when the description already ends in one.
        filters << description + (description.endsWith(QLatin1Char(' ')) ? "" : " ") + "(" +
                       patterns + ")";
    }
    return filters;
}

QString ShowOpenDialog(QWidget* OwnerWnd, const QString& Filter, const QString& Title,
                       const QString& InitDir) {
    if (Installed().open) return Installed().open(OwnerWnd, Filter, Title, InitDir);
    return RunDialog(OwnerWnd, Filter, Title, InitDir, QFileDialog::AcceptOpen);
}

QString ShowSaveDialog(QWidget* OwnerWnd, const QString& Filter, const QString& Title,
                       const QString& InitDir) {
    if (Installed().save) return Installed().save(OwnerWnd, Filter, Title, InitDir);
    return RunDialog(OwnerWnd, Filter, Title, InitDir, QFileDialog::AcceptSave);
}

void ShowErrorMessage(QWidget* OwnerWnd, const QString& Title, const QString& Text) {
    if (Installed().error) return Installed().error(OwnerWnd, Title, Text);
    QMessageBox::critical(OwnerWnd, Title, Text);
}

Dialogs ReplaceDialogs(Dialogs dialogs) {
    std::swap(Installed(), dialogs);
    return dialogs;
}

}  // namespace histeq::ui::API
