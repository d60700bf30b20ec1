// The histeq tool run as a process: results against the engine called directly on the same
// imported picture, every method and option, usage errors, bad files and batches.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "engine/histeq.h"
#include "image/cimage.h"
#include "image/picture_loader.h"
#include "image/picture_writer.h"
#include "support/bad_pictures.h"
#include "support/images.h"

namespace histeq {
namespace {

constexpr ChannelMode kCombined = ChannelMode::kCombined, kSeparate = ChannelMode::kSeparate;

struct Outcome {
    int status;
    QString out, err;
};

class Cli : public ::testing::Test {
  protected:
    QTemporaryDir dir;

    // Small fixtures: odd widths (padded rows) in BMP and JPEG, a greyscale and an alpha PNG,
    // and one of a few hundred pixels for the tile grids and the border extension.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(testing::NoisyPicture(13, 9, 1).save(path("odd.bmp")));
        ASSERT_TRUE(testing::NoisyPicture(37, 23, 2).save(path("odd.jpg"), nullptr, 90));
        ASSERT_TRUE(testing::NoisyPicture(19, 11, 3)
                        .convertToFormat(QImage::Format_Grayscale8)
                        .save(path("grey.png")));
        QImage alpha = testing::NoisyPicture(17, 7, 4).convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < alpha.height(); ++y)
            for (int x = 0; x < alpha.width(); ++x) {
                const QRgb c = alpha.pixel(x, y);
                alpha.setPixel(x, y, qRgba(qRed(c), qGreen(c), qBlue(c), (x * 15 + y * 40) % 256));
            }
        ASSERT_TRUE(alpha.save(path("alpha.png")));
        ASSERT_TRUE(testing::NoisyPicture(203, 151, 5).save(path("photo.png")));
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    Outcome Run(const QStringList& args) const {
        QProcess tool;
        tool.setWorkingDirectory(dir.path());
        tool.start(QStringLiteral(HISTEQ_TOOL), args);
        const bool finished = tool.waitForFinished(120000);
        EXPECT_TRUE(finished) << "histeq did not finish";
        const int status =
            finished && tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
        return {status, QString::fromLocal8Bit(tool.readAllStandardOutput()),
                QString::fromLocal8Bit(tool.readAllStandardError())};
    }

    // Every file below the folder, as relative paths.
    QStringList Files() const {
        QStringList files;
        QDir root(dir.path());
        for (const QString& name :
             root.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const QFileInfo info(root.filePath(name));
            if (!info.isDir())
                files << name;
            else
                for (const QString& inner : QDir(info.filePath()).entryList(QDir::Files))
                    files << name + '/' + inner;
        }
        files.sort();
        return files;
    }

    // The output against the engine run directly on the imported input: decoded pixels for the
    // lossless formats, and the encoded bytes of the same pixels for JPEG.
    void ExpectEqualized(const QString& input, const Params& p, const QString& output) const {
        Cimage expected;
        ASSERT_TRUE(expected.LoadPictureFromStdPicture(
            (input.isEmpty() ? LoadBuiltinPicture() : LoadPicture(path(input))).get()));
        expected.AdaptHistEqualize(p.TileX, p.TileY, p.CutLimit, p.Channels, p.Distri, p.Alpha);
        if (output.endsWith(".jpg") || output.endsWith(".jpeg")) {
            SavePicture(expected, path("expected.jpg"));
            EXPECT_EQ(ReadAll(path(output)), ReadAll(path("expected.jpg"))) << output.toStdString();
            QFile::remove(path("expected.jpg"));
            return;
        }
        Cimage actual;
        ASSERT_TRUE(actual.LoadPictureFromStdPicture(LoadPicture(path(output)).get()));
        EXPECT_EQ(testing::FirstDifference(testing::Pixels(expected), testing::Pixels(actual),
                                           expected.Width()),
                  "")
            << output.toStdString();
    }

    static QByteArray ReadAll(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
    }
};

TEST_F(Cli, MethodsAndOptionsMatchTheEngine) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    ASSERT_TRUE(QFile::copy(path("odd.jpg"), path("sub/pic.jpeg")));
    ASSERT_TRUE(QFile::copy(path("grey.png"), path("noext")));
    // one level holds most of the picture, so a clip limit below 1 changes the result
    QImage flat = testing::NoisyPicture(40, 30, 6);
    for (int x = 0; x < 40 * 28; ++x) flat.setPixel(x % 40, x / 40, qRgb(90, 90, 90));
    ASSERT_TRUE(flat.save(path("flat.png")));
    struct Case {
        QString input;
        QStringList args;
        Params params;
        QString output;
    };
    const Case cases[] = {
        {"photo.png", {"photo.png"}, {}, "photo-clahe.png"},
        {"odd.bmp", {"--method", "he", "--tiles", "4", "5", "odd.bmp"}, {1, 1, 1.0}, "odd-he.bmp"},
        {"flat.png", {"--limit", "0.05", "flat.png", "--method", "he"}, {1, 1, 1.0}, "flat-he.png"},
        {"grey.png",
         {"grey.png", "--method", "clhe", "--limit", "0.2", "--tiles", "3", "3"},
         {1, 1, 0.2},
         "grey-clhe.png"},
        {"photo.png",
         {"--tiles", "3", "5", "photo.png", "--method=ahe"},
         {3, 5, 1.0},
         "photo-ahe.png"},
        {"alpha.png",
         {"alpha.png", "--method", "clahe", "--tiles", "50", "1", "--limit", "0.001"},
         {50, 1, 0.001},
         "alpha-clahe.png"},
        {"photo.png",
         {"--separate", "--distribution", "exponential", "--alpha", "0.7", "photo.png", "-o",
          "sep.ppm"},
         {8, 8, 0.01, kSeparate, 1, 0.7},
         "sep.ppm"},
        {"odd.jpg",
         {"--distribution=rayleigh", "--alpha=0.01", "--limit=1e-2", "--tiles", "2", "7", "-or.bmp",
          "odd.jpg"},
         {2, 7, 0.01, kCombined, 2, 0.01},
         "r.bmp"},
        {"odd.jpg", {"odd.jpg", "--tiles", "1", "50"}, {1, 50}, "odd-clahe.jpg"},
        {"photo.png", {"photo.png", "--threads", "1", "-o", "t1.png"}, {}, "t1.png"},
        {"photo.png",
         {"photo.png", "--threads=3", "--separate", "-o", "t3.png"},
         {8, 8, 0.01, kSeparate},
         "t3.png"},
        {"sub/pic.jpeg",
         {"sub/pic.jpeg", "--separate"},
         {8, 8, 0.01, kSeparate},
         "sub/pic-clahe.jpeg"},
        {"noext", {"--limit", "1", "--", "noext"}, {8, 8, 1.0}, "noext-clahe.png"},
        {"photo.png",
         {"photo.png", "--channels", "value", "-o", "value.png"},
         {8, 8, 0.01, ChannelMode::kValue},
         "value.png"},
        {"alpha.png",
         {"--channels=lightness", "--tiles", "3", "2", "alpha.png", "-o", "light.png"},
         {3, 2, 0.01, ChannelMode::kLightness},
         "light.png"},
        {"", {"-o", "builtin.png", "--tiles", "6", "4"}, {6, 4}, "builtin.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome r = Run(c.args);
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        EXPECT_EQ(r.err, "");
        const QImage written(path(c.output));
        const QString input = c.input.isEmpty() ? "built-in photograph" : c.input;
        const QRegularExpression line(
            QStringLiteral("^%1 -> %2, %3 x %4, \\d+ ms\\n$")
                .arg(QRegularExpression::escape(input), QRegularExpression::escape(c.output))
                .arg(written.width())
                .arg(written.height()));
        EXPECT_TRUE(line.match(r.out).hasMatch()) << r.out.toStdString();
        ExpectEqualized(c.input, c.params, c.output);
    }
}

TEST_F(Cli, NoArgumentsEqualizeTheBuiltinPhotographIntoTheCurrentFolder) {
    const Outcome r = Run({});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(QRegularExpression("^built-in photograph -> builtin-photo-clahe.jpg, 1024 x 768, "
                                   "\\d+ ms\\n$")
                    .match(r.out)
                    .hasMatch())
        << r.out.toStdString();
    ExpectEqualized({}, {}, "builtin-photo-clahe.jpg");
}

TEST_F(Cli, RepeatStartsEveryRunFromTheLoadedPicture) {
    const Outcome r = Run({"photo.png", "--repeat", "3", "-o", "rep.png", "--tiles", "5", "4"});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(QRegularExpression("^photo.png -> rep.png, 203 x 151, \\d+ ms\\n"
                                   "median \\d+\\.\\d{3} ms over 3 runs\\n$")
                    .match(r.out)
                    .hasMatch())
        << r.out.toStdString();
    ExpectEqualized("photo.png", {5, 4}, "rep.png");  // equal to one run: not equalized 3 times

    const Outcome quiet = Run({"photo.png", "--repeat=2", "--quiet", "-o", "q.png"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    ExpectEqualized("photo.png", {}, "q.png");
}

TEST_F(Cli, UsageErrorsExitWithStatus2AndWriteNothing) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    ASSERT_TRUE(QFile::copy(path("odd.bmp"), path("sub/odd.bmp")));
    const QStringList before = Files();
    struct Case {
        QStringList args;
        QString message;
    };
    const Case cases[] = {
        {{"--tiles", "0", "8"}, "--tiles takes a whole number from 1 to 50, not '0'"},
        {{"--tiles", "8", "51"}, "not '51'"},
        {{"--tiles", "8.5", "8"}, "not '8.5'"},
        {{"--tiles", "x", "8"}, "not 'x'"},
        {{"--tiles", "8"}, "--tiles needs two values"},
        {{"--tiles=8", "8"}, "separate arguments"},
        {{"--limit", "0.0009"}, "--limit takes a number from 0.001 to 1, not '0.0009'"},
        {{"--limit", "1.5"}, "not '1.5'"},
        {{"--limit", "-0.5"}, "not '-0.5'"},
        {{"--limit", "abc"}, "not 'abc'"},
        {{"--limit", "nan"}, "not 'nan'"},
        {{"--limit", "0.5x"}, "not '0.5x'"},
        {{"--limit"}, "--limit needs a value"},
        {{"--alpha", "0.001"}, "--alpha takes a number from 0.01 to 1, not '0.001'"},
        {{"--alpha", "2"}, "not '2'"},
        {{"--alpha", ""}, "not ''"},
        {{"--method", "clahe2"}, "--method takes clahe, ahe, clhe or he"},
        {{"--distribution", "gauss"}, "--distribution takes uniform, exponential or rayleigh"},
        {{"--repeat", "0"}, "--repeat takes a whole number from 1 to 10000"},
        {{"--repeat", "many"}, "not 'many'"},
        {{"--threads", "0"}, "--threads takes a whole number from 1 to 256"},
        {{"--threads", "all"}, "not 'all'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--quiet=yes"}, "--quiet takes no value"},
        {{"odd.bmp", "-o", "out.gif"}, "unknown picture type of 'out.gif'"},
        {{"odd.bmp", "-o", "out"}, "unknown picture type"},
        {{"odd.bmp", "grey.png", "-o", "out.png"}, "-o names the result of one INPUT"},
        {{"odd.bmp", "-o", "a.png", "--out-dir", "res"}, "cannot be used together"},
        {{"odd.bmp", "-o", ""}, "-o needs a non-empty name"},
        {{"odd.bmp", "-o", "odd.bmp"}, "would overwrite the input odd.bmp"},
        {{"odd.bmp", "--out-dir", "."}, "would overwrite the input odd.bmp"},
        {{"odd.bmp", "sub/odd.bmp", "--out-dir", "res"}, "would both be written to res/odd.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome r = Run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.startsWith("histeq: ") && r.err.contains(c.message))
            << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("\nUsage: histeq [INPUT ...]")) << r.err.toStdString();
    }
    EXPECT_EQ(Files(), before);
}

TEST_F(Cli, HelpAndVersion) {
    const Outcome help = Run({"--tiles", "3", "3", "--help", "--bogus"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.startsWith("Usage: histeq [INPUT ...] [-o OUTPUT | --out-dir DIR]"));
    for (const char* option :
         {"--method", "--tiles X Y", "--limit F", "--separate", "--distribution", "--alpha A",
          "--repeat N", "--threads N", "--quiet", "--version", "Exit status"})
        EXPECT_TRUE(help.out.contains(option)) << option;
    for (std::string_view mode : kChannelModeNames)
        EXPECT_TRUE(help.out.contains(QString::fromUtf8(mode.data(), mode.size()))) << mode;
    EXPECT_EQ(Run({"-h"}).out, help.out);

    const Outcome version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(QRegularExpression("^histeq \\d+\\.\\d+\\.\\d+\\n$").match(version.out).hasMatch())
        << version.out.toStdString();
}

TEST_F(Cli, BadFilesExitWithStatus1AndOneClearLine) {
    for (const testing::BadPicture& c : testing::WriteBadPictures(dir.path())) {
        SCOPED_TRACE(c.name.toStdString());
        const QStringList before = Files();
        const Outcome r = Run({c.name, "-o", "out.png"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.startsWith("histeq: cannot read " + c.name + ": "))
            << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.reason)) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_EQ(Files(), before);
    }
}

TEST_F(Cli, FailedWritesExitWithStatus1) {
    ASSERT_TRUE(testing::WriteFile(path("taken"), "a file, not a folder"));
    const QStringList before = Files();
    const Outcome noFolder = Run({"odd.bmp", "-o", "no/such/folder/x.png"});
    EXPECT_EQ(noFolder.status, 1);
    EXPECT_TRUE(noFolder.err.startsWith("histeq: cannot write no/such/folder/x.png: "))
        << noFolder.err.toStdString();
    const Outcome notFolder = Run({"odd.bmp", "grey.png", "--out-dir", "taken"});
    EXPECT_EQ(notFolder.status, 1);
    EXPECT_EQ(notFolder.err, "histeq: cannot create the folder taken\n");
    EXPECT_EQ(Files(), before);

    // the encoder fails half-way (JPEG holds at most 65,500 columns): the file it would have
    // replaced keeps its bytes, and no partial file is left beside it
    ASSERT_TRUE(testing::NoisyPicture(65536, 1, 7).save(path("wide.png")));
    ASSERT_TRUE(testing::WriteFile(path("old.jpg"), "the previous result"));
    const QStringList withWide = Files();
    const Outcome halfWay = Run({"wide.png", "-o", "old.jpg"});
    EXPECT_EQ(halfWay.status, 1);
    EXPECT_TRUE(halfWay.err.startsWith("histeq: cannot write old.jpg: "))
        << halfWay.err.toStdString();
    EXPECT_EQ(ReadAll(path("old.jpg")), "the previous result");
    EXPECT_EQ(Files(), withWide);
}

TEST_F(Cli, BatchWithOneBadFileWritesTheOthers) {
    ASSERT_TRUE(testing::WriteFile(path("bad.jpg"), "not a picture"));
    const Outcome r = Run({"odd.bmp", "bad.jpg", "grey.png", "alpha.png", "--out-dir", "res/deep",
                           "--method", "clhe"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "[1/4] odd.bmp\n[2/4] bad.jpg\n"
              "histeq: cannot read bad.jpg: not a picture in a known format\n"
              "[3/4] grey.png\n[4/4] alpha.png\n");
    EXPECT_EQ(r.out.count('\n'), 3) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("grey.png -> res/deep/grey.png, 19 x 11, ")) << r.out.toStdString();
    const QStringList results = QDir(path("res/deep")).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(results, QStringList({"alpha.png", "grey.png", "odd.bmp"}));
    for (const QString& name : results) ExpectEqualized(name, {1, 1}, "res/deep/" + name);

    // Without --out-dir, each result goes beside its input; --quiet drops the progress lines.
    const Outcome beside = Run({"odd.bmp", "grey.png", "-q"});
    EXPECT_EQ(beside.status, 0);
    EXPECT_EQ(beside.out + beside.err, "");
    ExpectEqualized("odd.bmp", {}, "odd-clahe.bmp");
    ExpectEqualized("grey.png", {}, "grey-clahe.png");
}

}  // namespace
}  // namespace histeq
