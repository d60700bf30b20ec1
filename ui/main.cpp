// The demonstration program: opens the window, with the picture named on the command line if any.
#include <QApplication>
#include <QCommandLineParser>
#include <QScreen>
#include <cstdio>
#include <exception>
#include <memory>

#include "platform/screen.h"
#include "ui/analysis_window.h"
#include "ui/api.h"
#include "ui/frm_test.h"

namespace {

// True when any of QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY is set to a non-empty value, so
// setting QT_QPA_PLATFORM alone is enough to pass the check.
bool HasDisplay() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char* argv[]) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Histogram equalization workbench: HE, CLHE, AHE and CLAHE on a colour picture.");
    parser.addHelpOption();
    parser.addOption({"inspector", "Open the inspector beside the window."});
    parser.addOption({"fit", "Start with the picture fitted whole into the view (F switches)."});
    parser.addPositionalArgument(
        "picture", "A picture file to open instead of the built-in photograph.", "[picture]");
    // Arguments are parsed from argv before any QApplication exists, so help, usage errors and the
    // missing-display message need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    // Exit codes: 2 for bad arguments, 1 when the window cannot be opened, 0 after printing help.
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "histeq-gui: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    // Any "<executable_name>" placeholder in the generated help is replaced by the program's name.
    if (parser.isSet("help")) {
        std::fputs(qPrintable(parser.helpText().replace("<executable_name>", "histeq-gui")),
                   stdout);
        return 0;
    }
    if (parser.positionalArguments().size() > 1) {
        std::fputs("histeq-gui: give at most one picture file\n", stderr);
        return 2;
    }
    // Checked before the QApplication is built, so a machine without a display gets this message
    // and exit code 1.
    if (!HasDisplay()) {
        std::fputs(
            "histeq-gui: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY "
            "is set).\n"
            "Run it on a desktop session, or under a virtual X server:\n"
            "  xvfb-run -a -s '-screen 0 1280x800x24' build/bin/histeq-gui\n"
            "(bash scripts/screenshot.sh does that and saves a screenshot).\n",
            stderr);
        return 1;
    }

    // One picture pixel per screen pixel, with the layout scaled by the screen's resolution in
    // twips instead of by Qt's device-independent pixels.
    if (qEnvironmentVariableIsEmpty("QT_ENABLE_HIGHDPI_SCALING"))
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    app.setStyle("Fusion");
    histeq::ui::API::InstallQtTranslations();  // the dialogs in the window's language
    const QScreen* screen = QGuiApplication::primaryScreen();
    // A twip is 1/1440 inch, so at 96 logical dots per inch each pixel is 1440 / 96 = 15 twips.
    histeq::platform::SetTwipsPerPixel(static_cast<float>(1440.0 / screen->logicalDotsPerInchX()),
                                       static_cast<float>(1440.0 / screen->logicalDotsPerInchY()));

    std::unique_ptr<histeq::ui::FrmTest> window;
    // A constructor that throws is reported on stderr and ends the program with code 1, before the
    // event loop starts.
    try {
        window = std::make_unique<histeq::ui::FrmTest>();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "histeq-gui: cannot open the window: %s\n", error.what());
        return 1;
    }
    histeq::ui::AttachInspector(*window);
    window->show();
    if (parser.isSet("fit")) window->ZoomToFit();
    // Opened once the window shows, so a large picture loads with the busy cursor and its name.
    if (!parser.positionalArguments().isEmpty())
        window->Perform(
            [&] { window->OpenPictureFile(parser.positionalArguments().constFirst()); });
    // The inspector opens only when --inspector is given, after the window is shown and the open
    // request is handed to Perform.
    if (parser.isSet("inspector")) histeq::ui::ToggleInspector(*window);
    return app.exec();
}
