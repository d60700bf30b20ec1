// Picture import: HIMETRIC sizes per axis, upright drawing, pixel conversions, bad files, and
// writing the buffer back out.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>

#include "codecs/codecs.h"
#include "image/cimage.h"
#include "image/picture_loader.h"
#include "image/picture_writer.h"
#include "platform/screen.h"
#include "support/bad_pictures.h"
#include "support/images.h"

namespace histeq {
namespace {

// A stand-in picture of a given HIMETRIC size that records whether it was drawn.
class SizedPicture : public StdPicture {
  public:
    // Width and Height report the sizes given here, which the loader takes as HIMETRIC; the
    // picture has no other content.
    SizedPicture(std::int32_t w, std::int32_t h) : w_(w), h_(h) {}
    std::int32_t Width() const override { return w_; }
    std::int32_t Height() const override { return h_; }
    void Render(platform::HDC, std::int32_t, std::int32_t, std::int32_t cx, std::int32_t cy,
                std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                const void*) const override {
        // Only the destination size is kept, so a test can check that the picture was drawn at
        // exactly the pixel size the buffer was created with.
        drawn = {cx, cy};
    }
    // Starts at (0, 0), which is what a picture that was never drawn shows; it is mutable because
    // Render is const.
    mutable std::pair<int, int> drawn{0, 0};

  private:
    std::int32_t w_, h_;
};

// Restores 15 twips per pixel on both axes however the test ends, since BuiltinPhotograph's 1024 x
// 768 expectation depends on that setting.
struct TwipsGuard {
    ~TwipsGuard() { platform::SetTwipsPerPixel(15, 15); }
};

TEST(PictureImport, HimetricSizesConvertPerAxis) {
    TwipsGuard guard;
    struct Case {
        float twipsX, twipsY;
        int himW, himH, w, h;
    };
    // The expected sizes fit pixels = HIMETRIC × 1440 / (2540 × twips per pixel), rounded to
    // nearest: 27093 × 1440 / 38100 is 1023.99, giving 1024, and 14 HIMETRIC gives 0.53, so 1
    // pixel rather than 0. The third case changes only the horizontal setting, to 12, so only the
    // width moves, to 1280.
    for (Case c : {Case{15, 15, 27093, 20320, 1024, 768}, Case{15, 15, 26458, 14, 1000, 1},
                   Case{12, 15, 27093, 20320, 1280, 768}, Case{15, 10, 2540, 2540, 96, 144}}) {
        platform::SetTwipsPerPixel(c.twipsX, c.twipsY);
        Cimage img;
        SizedPicture pic(c.himW, c.himH);
        EXPECT_TRUE(img.LoadPictureFromStdPicture(&pic));
        EXPECT_EQ(img.Width(), c.w);
        EXPECT_EQ(img.Height(), c.h);
        // The picture must be rendered at the same size the buffer was created with.
        EXPECT_EQ(pic.drawn, std::make_pair(c.w, c.h));
    }
}

TEST(PictureImport, EmptyOrMissingPictureLeavesBufferAsItWas) {
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(3, 2));
    // A marked byte shows whether a refused load rewrote the pixels.
    img.ImageData()[5] = 99;
    // The context handle is kept to prove afterwards that a refused load did not replace it.
    const auto dc = img.hdc();
    for (auto [w, h] : {std::pair{0, 0}, {13, 500}, {500, 13}}) {  // 13 HIMETRIC is 0 pixels
        SizedPicture pic(w, h);
        EXPECT_FALSE(img.LoadPictureFromStdPicture(&pic));
        EXPECT_EQ(pic.drawn, std::make_pair(0, 0));
    }
    // A null picture is refused in the same way as an empty one.
    EXPECT_FALSE(img.LoadPictureFromStdPicture(nullptr));
    EXPECT_EQ(img.Width(), 3);
    EXPECT_EQ(img.hdc(), dc);
    EXPECT_EQ(img.ImageData()[5], 99);
}

TEST(PictureImport, SameSizeStillRecreatesAndDrawsUpright) {
    QImage source(5, 3, QImage::Format_RGB888);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) source.setPixel(x, y, qRgb(10 * x, 100 + y, 200));
    QtPicture pic(source);
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(5, 3));
    // The buffer already has the picture's dimensions, yet the load must still replace the bitmap,
    // as the next check shows.
    const auto oldBitmap = img.handle();
    ASSERT_TRUE(img.LoadPictureFromStdPicture(&pic));
    EXPECT_NE(img.handle(), oldBitmap);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            // Row y of the picture is found at y × Stride, so the buffer's first row is the
            // picture's top row; a pixel's three bytes are blue, green, red.
            const std::uint8_t* px = img.ImageData().data() + y * img.Stride() + 3 * x;
            ASSERT_EQ(px[0], 200) << x << "," << y;  // blue
            ASSERT_EQ(px[1], 100 + y);
            ASSERT_EQ(px[2], 10 * x);
        }
}

TEST(PictureImport, PixelFormatsArriveAsColour) {
    QImage grey(4, 2, QImage::Format_Grayscale8);
    grey.fill(77);
    QImage grey16(4, 2, QImage::Format_Grayscale16);
    grey16.fill(QColor::fromRgba64(0x8080, 0x8080, 0x8080));
    QImage alpha(4, 2, QImage::Format_ARGB32);
    alpha.fill(qRgba(200, 100, 50, 128));  // half over black
    QImage palette(4, 2, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(1, 2, 3)});
    palette.fill(0);
    struct Case {
        const QImage* image;
        int b, g, r;
    };
    // The 16-bit grey 0x8080 scales to 128 (32896 / 257), and the half-transparent colour over
    // black keeps about half of each channel: 200 × 128 / 255 ≈ 100 red, 50 green, 25 blue; the
    // tolerance of 1 allows either rounding.
    for (Case c : {Case{&grey, 77, 77, 77}, Case{&grey16, 128, 128, 128}, Case{&alpha, 25, 50, 100},
                   Case{&palette, 3, 2, 1}}) {
        QtPicture pic(*c.image);
        Cimage img;
        ASSERT_TRUE(img.LoadPictureFromStdPicture(&pic));
        // One row down and 9 bytes in is pixel (3, 1), away from the edges.
        const std::uint8_t* px = img.ImageData().data() + img.Stride() + 9;
        EXPECT_NEAR(px[0], c.b, 1) << c.image->format();
        EXPECT_NEAR(px[1], c.g, 1) << c.image->format();
        EXPECT_NEAR(px[2], c.r, 1) << c.image->format();
    }
}

TEST(PictureImport, BuiltinPhotograph) {
    auto pic = LoadBuiltinPicture();
    EXPECT_EQ(pic->Width(), 27093);
    EXPECT_EQ(pic->Height(), 20320);
    Cimage img;
    ASSERT_TRUE(img.LoadPictureFromStdPicture(pic.get()));
    // 27093 x 20320 HIMETRIC at the 15 twips per pixel the guard restores is 1024 x 768, and a row
    // of 1024 three-byte pixels is 3072 bytes with no padding.
    EXPECT_EQ(img.Width(), 1024);
    EXPECT_EQ(img.Height(), 768);
    EXPECT_EQ(img.Stride(), 3072);
}

class PictureFiles : public ::testing::Test {
  protected:
    // The temporary directory and every fixture file in it are removed when each test's fixture is
    // destroyed.
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
    // On failure the ASSERT ends only this helper, not the calling test.
    void write(const QString& name, const QByteArray& bytes) const {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

TEST_F(PictureFiles, BadFilesRaiseClearErrorsAndLeaveBufferAlone) {
    for (const testing::BadPicture& c : testing::WriteBadPictures(dir.path().toStdString())) {
        const QString name = QString::fromStdString(c.name);
        Cimage img;
        ASSERT_TRUE(img.CreateNewImage(2, 2));
        img.ImageData()[0] = 9;
        // Each bad file must make either LoadPicture or the import throw a PictureError whose
        // message holds the full path and the case's reason word; reaching ADD_FAILURE means the
        // file was accepted.
        try {
            auto pic = LoadPicture(path(name));
            img.LoadPictureFromStdPicture(pic.get());
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const PictureError& e) {
            const QString what = QString::fromStdString(e.what());
            EXPECT_TRUE(what.contains(path(name))) << e.what();
            EXPECT_TRUE(what.contains(QString::fromStdString(c.reason))) << e.what();
        }
        // Whether the loader or the import refused the file, the 2 x 2 buffer and its marked byte
        // must survive.
        EXPECT_EQ(img.Width(), 2) << c.name;
        EXPECT_EQ(img.ImageData()[0], 9) << c.name;
    }
}

// The decoded forms reach the window's buffer as 8-bit colour: grey spread, 16-bit samples
// rounded, alpha over black; a picture whose EXIF data says it was turned arrives upright.
TEST_F(PictureFiles, FormsArriveAsUprightColour) {
    struct Case {
        const char* name;
        std::int32_t channels, depth;
        std::vector<std::uint32_t> sample;  // of every pixel
        int b, g, r;
    };
    // Samples are listed red first, so deep.tif's 16-bit red of 0x0101 × 200 arrives as 200 in the
    // third byte; 0x0101 × n scales to exactly n in 8 bits.
    const Case cases[] = {
        {"grey.png", 1, 8, {77}, 77, 77, 77},
        {"grey16.png", 1, 16, {0x8080}, 128, 128, 128},
        {"deep.tif", 3, 16, {0x0101 * 200, 0x0101 * 100, 0x0101 * 50}, 50, 100, 200},
        {"alpha.webp", 4, 8, {200, 100, 50, 128}, 25, 50, 100}};
    for (const Case& c : cases) {
        codecs::Image image;
        codecs::Allocate(image, {codecs::Format::kPng, 4, 2, c.channels, c.depth}, {});
        // i counts samples over all 8 pixels of the 4 x 2 picture, and i % channels picks which of
        // the case's samples goes there; 16-bit samples take two bytes each, hence the offset 2 ×
        // i.
        for (std::int32_t i = 0; i < 4 * 2 * c.channels; ++i) {
            const std::uint32_t v = c.sample[i % c.channels];
            if (c.depth == 8)
                image.pixels.data()[i] = static_cast<std::uint8_t>(v);
            else
                codecs::Store16(image.pixels.data() + 2 * i, v);
        }
        codecs::WriteFile(path(c.name).toStdString(), image);
        Cimage img;
        ASSERT_TRUE(img.LoadPictureFromStdPicture(LoadPicture(path(c.name)).get()));
        const std::uint8_t* px = img.ImageData().data() + img.Stride() + 9;
        EXPECT_NEAR(px[0], c.b, 1) << c.name;
        EXPECT_NEAR(px[1], c.g, 1) << c.name;
        EXPECT_NEAR(px[2], c.r, 1) << c.name;
    }

    // 3 x 2 grey, EXIF orientation 6: shown turned a quarter to the right, 2 x 3
    codecs::Image turned;
    codecs::Allocate(turned, {codecs::Format::kPng, 3, 2, 1, 8}, {});
    // The two rows read 0, 40, 80 and 120, 160, 200.
    for (int i = 0; i < 6; ++i) turned.pixels.data()[i] = static_cast<std::uint8_t>(40 * i);
    turned.exif = testing::ExifWithOrientation(6);
    codecs::WriteFile(path("turned.png").toStdString(), turned);
    Cimage img;
    ASSERT_TRUE(img.LoadPictureFromStdPicture(LoadPicture(path("turned.png")).get()));
    ASSERT_EQ(img.Width(), 2);
    ASSERT_EQ(img.Height(), 3);
    // A quarter turn to the right makes each old column, read from bottom to top, a new row:
    // column 0 (0 above 120) becomes the row 120, 0.
    const int expected[3][2] = {{120, 0}, {160, 40}, {200, 80}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 2; ++x)
            EXPECT_EQ(img.ImageData()[y * img.Stride() + 3 * x], expected[y][x]) << x << "," << y;
}

// Pictures of other sample types reach the buffer over their range: significant bits as the
// whole scale, signed samples from their own lowest to highest, floating point from 0 to 1 (or
// its own extremes where it leaves them), NaN black.
TEST_F(PictureFiles, SampleTypesArriveOverTheirRange) {
    struct Case {
        const char* name;
        std::int32_t depth;
        SampleFormat type;
        std::int32_t bits;
        std::vector<double> samples;  // of the four pixels of a 4 x 1 grey picture
        std::vector<int> shown;
    };
    // Each expected value is the sample's place in its range scaled to 0..255 and rounded: 2048 of
    // 4095 gives 127.5, so 128; ct.tif spans −1024 to 3071, so 0 lands at 1024 / 4095 × 255 ≈ 64;
    // wide.tif leaves 0..1, so its own −2..2 is used, 0 lands at 128 and infinity comes out as
    // 255.
    const Case cases[] = {
        {"twelve.png", 16, SampleFormat::kUnsigned, 12, {0, 4095, 2048, 1024}, {0, 255, 128, 64}},
        {"ten.ppm", 16, SampleFormat::kUnsigned, 10, {0, 1023, 512, 100}, {0, 255, 128, 25}},
        {"ct.tif", 16, SampleFormat::kSigned, 0, {-1024, 3071, 1024, 0}, {0, 255, 128, 64}},
        {"unit.tif", 32, SampleFormat::kFloat, 0, {0.5, 0.25, 1, NAN}, {128, 64, 255, 0}},
        {"wide.tif", 64, SampleFormat::kFloat, 0, {-2, 2, 0, INFINITY}, {0, 255, 128, 255}},
    };
    for (const Case& c : cases) {
        codecs::Image image;
        codecs::Header h{codecs::Format::kTiff, 4, 1, 1, c.depth};
        h.sampleFormat = c.type;
        codecs::Allocate(image, h, {});
        image.bits = c.bits;
        for (int i = 0; i < 4; ++i) {
            // Samples are packed without padding, so pixel i starts at i × depth / 8 bytes: 2 for
            // 16-bit, 4 for float, 8 for double.
            std::uint8_t* at = image.pixels.data() + i * c.depth / 8;
            const double v = c.samples[i];
            if (c.type == SampleFormat::kUnsigned) {
                codecs::Store16(at, static_cast<std::uint32_t>(v));
            } else if (c.type == SampleFormat::kSigned) {
                const auto s = static_cast<std::int16_t>(v);
                std::memcpy(at, &s, 2);
            } else if (c.depth == 32) {
                const auto f = static_cast<float>(v);
                std::memcpy(at, &f, 4);
            } else {
                std::memcpy(at, &v, 8);
            }
        }
        codecs::WriteFile(path(c.name).toStdString(), image);
        Cimage img;
        ASSERT_TRUE(img.LoadPictureFromStdPicture(LoadPicture(path(c.name)).get())) << c.name;
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(img.ImageData()[3 * x], c.shown[x]) << c.name << " pixel " << x;
    }
}

TEST_F(PictureFiles, LosslessFormatsRoundTripExactly) {
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(7, 5));  // odd width: padded rows
    testing::Fill(img, testing::Pattern::kNoise, 4);
    // The upper-case OUT.PPM must still be written as PPM, while an unknown extension throws, as
    // FailedWriteKeepsExistingFile shows for .gif.
    for (const char* name : {"out.png", "out.bmp", "OUT.PPM"}) {
        SavePicture(img, path(name));
        auto pic = LoadPicture(path(name));
        Cimage back;
        ASSERT_TRUE(back.LoadPictureFromStdPicture(pic.get()));
        EXPECT_EQ(testing::Pixels(back), testing::Pixels(img)) << name;
    }
}

// A saved picture is the file the codecs write with the tool's settings, byte for byte, and
// keeps the ICC profile the opened file carried.
TEST_F(PictureFiles, SavedAsTheToolWrites) {
    codecs::Image in;
    in.width = 37;
    in.height = 21;
    in.pixels.Reserve(std::size_t(in.Stride()) * in.height);
    for (std::ptrdiff_t i = 0; i < in.Stride() * in.height; ++i)
        in.pixels.data()[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    in.icc.resize(600);
    // A 600-byte ICC profile whose bytes step by 7, wrapping past 255.
    for (std::size_t i = 0; i < in.icc.size(); ++i) in.icc[i] = static_cast<std::uint8_t>(i * 7);
    for (const char* name : {"tool.png", "tool.jpg", "tool.bmp"}) {
        SCOPED_TRACE(name);
        codecs::WriteFile(path(name).toStdString(), in);
        const auto picture = LoadPicture(path(name));
        // The BMP is expected to keep no profile, so its loaded ICC is empty, while the PNG and
        // JPEG return the 600 bytes written.
        EXPECT_EQ(picture->icc(),
                  std::string_view(name) == "tool.bmp" ? std::vector<std::uint8_t>{} : in.icc);
        Cimage img;
        ASSERT_TRUE(img.LoadPictureFromStdPicture(picture.get()));
        const QString saved = path(QStringLiteral("saved-") + name);
        // The saved file gets the loaded picture's own ICC and EXIF, so the byte comparison covers
        // the metadata as well as the pixels.
        SavePicture(img, saved, picture->icc(), picture->exif());
        // the same pixels written by the codecs directly, as the tool writes them
        codecs::Image again;
        // Reading the file back and writing it again through the codecs gives the reference the
        // saved file must equal; for JPEG this compares two encodings of the decoded pixels, not
        // the first file.
        codecs::ReadFile(path(name).toStdString(), again);
        codecs::WriteFile(path(QStringLiteral("again-") + name).toStdString(), again);
        QFile a(saved), b(path(QStringLiteral("again-") + name));
        ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        EXPECT_EQ(a.readAll(), b.readAll());
    }
}

TEST_F(PictureFiles, FailedWriteKeepsExistingFile) {
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(4, 4));
    // A file of known contents under the name that the empty-image save aims at below.
    write("keep.png", "old contents");
    // An unsupported extension throws invalid_argument, while a missing folder throws
    // runtime_error.
    EXPECT_THROW(SavePicture(img, path("keep.gif")), std::invalid_argument);
    EXPECT_THROW(SavePicture(img, path("no/such/folder/x.png")), std::runtime_error);
    Cimage empty;
    // Saving an image with no pixels over an existing file throws, and the read below proves the
    // old contents survive.
    EXPECT_THROW(SavePicture(empty, path("keep.png")), std::runtime_error);
    QFile f(path("keep.png"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("old contents"));
}

}  // namespace
}  // namespace histeq
